#pragma once

// Every wait of the engine in one place. The defaults are the product's; tests shorten them and
// then wait on conditions, never on the clock.

#include <chrono>

namespace veltrane::sync {

struct SyncTimings {
  using ms = std::chrono::milliseconds;

  // Local thread.
  ms debounce{2'000};        // quiet time after a path's last event before it is handled
  ms changed_retry{2'000};   // a file that changed while it was uploaded is taken up again
  ms retry{10'000};          // after a failed merge, move, disk step or a version conflict
  ms deferral{300'000};      // parked paths are retried this long after the first was parked
  ms idle{3'600'000};        // the local loop's wait with nothing pending

  // Remote thread.
  ms first_pass_retry{30'000};  // a failed first pass is tried again
  ms long_poll{300'000};        // one wait for a root change
  ms poll_error{30'000};        // after a long poll that failed
  ms signed_out{300'000};       // after a long poll that found this device signed out
  ms unreached{30'000};         // after a long poll the server did not answer
  ms delta_retry{10'000};       // after a failed delta pass
  ms delta_spacing{1'000};      // a root change this soon after a pass waits for the rest of it
  ms follow_window{60'000};     // after a pass that brought changes, the waits are short this long
  ms follow_poll{2'000};        // one such short wait: a burst of changes is followed closely

  // Callbacks.
  ms rename_settle{30'000};  // an acknowledged rename no completion has claimed this long failed
};

}  // namespace veltrane::sync
