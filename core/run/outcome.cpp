/*
 * Converts a wall-clock time to whole epoch milliseconds, giving 0.0 at or before the epoch.
 */
#include "core/run/outcome.h"

namespace velquin {

double to_epoch_ms(WallTime time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch.count() <= 0) return 0.0;
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace velquin
