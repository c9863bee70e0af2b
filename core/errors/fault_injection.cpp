/*
 * Keeps a set of armed point names behind a mutex, with an atomic flag that mirrors whether the
 * set is non-empty, so an unarmed point returns after one relaxed load.
 */
#include "core/errors/fault_injection.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace velquin {

namespace {

std::atomic<bool> any_armed{false};
std::mutex armed_mutex;
std::set<std::string, std::less<>> armed_points;

}  // namespace

void arm_fault(std::string_view point) {
    std::lock_guard lock(armed_mutex);
    armed_points.emplace(point);
    any_armed.store(true);
}

void disarm_faults() {
    std::lock_guard lock(armed_mutex);
    armed_points.clear();
    any_armed.store(false);
}

void fault_point(std::string_view point) {
    if (!any_armed.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(armed_mutex);
    auto found = armed_points.find(point);
    if (found == armed_points.end()) return;
    // Erasing before the throw makes each arming fire once; the flag is recomputed so other armed
    // points stay live.
    armed_points.erase(found);
    any_armed.store(!armed_points.empty());
    throw std::runtime_error("injected fault at " + std::string(point));
}

}  // namespace velquin
