#include "core/run/session.h"

#include "core/events/event_log.h"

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

// A run that keeps no events hands out each copied on its own: a reader that holds on to a
// few of them must not keep the chunks of all the others (a chunk holds hundreds), which
// would otherwise live as long as the few. Copied here, as the reader takes them, not as
// the run makes them: copies made ahead of a slow reader would pile up in the
// allocator's heap, and the few kept among them would keep that memory from going back.
EventPtr Session::handed_out(EventPtr event) const {
    return shared_->events_alone ? copy_event_alone(*event) : event;
}

void Session::hand_out(std::vector<EventPtr>& events, size_t from) const {
    if (!shared_->events_alone) return;
    for (size_t index = from; index < events.size(); ++index) events[index] = copy_event_alone(*events[index]);
}

Session::~Session() {
    if (!shared_->inherited_through_fork()) shared_->events.close_receiver();
}

std::optional<EventPtr> Session::next_event_blocking() {
    if (shared_->inherited_through_fork()) return std::nullopt;
    std::optional<EventPtr> event = shared_->events.pop_blocking();
    if (event) *event = handed_out(std::move(*event));
    return event;
}

void Session::next_events_blocking(std::vector<EventPtr>& out, size_t max) {
    if (shared_->inherited_through_fork()) return;
    const size_t from = out.size();
    shared_->events.pop_some_blocking(out, max);
    hand_out(out, from);
}

asio::awaitable<std::optional<EventPtr>> Session::next_event() {
    std::optional<EventPtr> event = co_await shared_->events.pop();
    if (event) *event = handed_out(std::move(*event));
    co_return event;
}

std::shared_ptr<const RunReport> Session::wait_blocking() {
    if (shared_->inherited_through_fork()) return report_for_forked_child(id_);
    shared_->events.lift_bound();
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
    const size_t from = out.size();
    const bool ended = shared_->events.pop_some_until(out, max, deadline);
    hand_out(out, from);
    return ended;
}

bool Session::try_next_events(std::vector<EventPtr>& out, size_t max) {
    if (shared_->inherited_through_fork()) return true;
    const size_t from = out.size();
    const bool ended = shared_->events.try_pop_some(out, max);
    hand_out(out, from);
    return ended;
}

std::shared_ptr<const RunReport> Session::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (shared_->inherited_through_fork()) return report_for_forked_child(id_);
    shared_->events.lift_bound();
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
