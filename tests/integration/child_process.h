#pragma once

// The child-process helper lives with the cluster test doubles, where the benchmarks use it too.

#include "cluster/child_process.h"

namespace cluster_state_testing {
using cluster::Child;
}  // namespace cluster_state_testing
