#include "core/run/session.h"

namespace velquin {

namespace {

// What a forked child sees of a run its parent started: an ended stream and this report.
std::shared_ptr<const RunReport> report_for_forked_child(const std::string& run_id) {
    auto report = std::make_shared<RunReport>();
    report->outcome.run_id = run_id;
    report->error = RunError::process("the run belongs to the process this one was forked from");
    return report;
}

}  // namespace

Session::~Session() {
    if (!shared_->inherited_through_fork()) shared_->events.close_receiver();
}

std::optional<EventPtr> Session::next_event_blocking() {
    if (shared_->inherited_through_fork()) return std::nullopt;
    return shared_->events.pop_blocking();
}

void Session::next_events_blocking(std::vector<EventPtr>& out, size_t max) {
    if (shared_->inherited_through_fork()) return;
    shared_->events.pop_some_blocking(out, max);
}

asio::awaitable<std::optional<EventPtr>> Session::next_event() {
    co_return co_await shared_->events.pop();
}

std::shared_ptr<const RunReport> Session::wait_blocking() {
    if (shared_->inherited_through_fork()) return report_for_forked_child(id_);
    return shared_->result.wait_blocking();
}

std::shared_ptr<const RunReport> Session::try_result() const {
    if (shared_->inherited_through_fork()) return report_for_forked_child(id_);
    return shared_->result.try_get();
}

void Session::cancel() {
    if (!shared_->inherited_through_fork()) shared_->cancel.cancel();
}

bool Session::next_events_until(std::vector<EventPtr>& out, size_t max,
                                std::chrono::steady_clock::time_point deadline) {
    if (shared_->inherited_through_fork()) return true;
    return shared_->events.pop_some_until(out, max, deadline);
}

bool Session::try_next_events(std::vector<EventPtr>& out, size_t max) {
    if (shared_->inherited_through_fork()) return true;
    return shared_->events.try_pop_some(out, max);
}

std::shared_ptr<const RunReport> Session::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (shared_->inherited_through_fork()) return report_for_forked_child(id_);
    return shared_->result.wait_until(deadline);
}

void Session::watch(ReadinessWatchPtr watch) {
    if (shared_->inherited_through_fork()) return;
    shared_->events.watch(std::move(watch));
}

std::string Session::thread_id() const {
    if (shared_->inherited_through_fork()) return {};
    return shared_->thread_id.get();
}

}  // namespace velquin
