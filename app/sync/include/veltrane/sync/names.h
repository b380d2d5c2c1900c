#pragma once

// The engine's name check for disk is the platform's Windows file-name rule: the session uses
// the same one when it names a file saved from a share.

#include "veltrane/platform/file_names.h"

namespace veltrane::sync::names {

using platform::names::kMaxUnits;
using platform::names::usable;
using platform::names::utf16_units;

}  // namespace veltrane::sync::names
