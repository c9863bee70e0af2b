#include "core/run/session.h"

namespace velquin {

Session::~Session() { shared_->events.close_receiver(); }

std::optional<EventPtr> Session::next_event_blocking() { return shared_->events.pop_blocking(); }

void Session::next_events_blocking(std::vector<EventPtr>& out, size_t max) {
    shared_->events.pop_some_blocking(out, max);
}

asio::awaitable<std::optional<EventPtr>> Session::next_event() {
    co_return co_await shared_->events.pop();
}

std::shared_ptr<const RunReport> Session::wait_blocking() { return shared_->result.wait_blocking(); }

std::shared_ptr<const RunReport> Session::try_result() const { return shared_->result.try_get(); }

}  // namespace velquin
