/*
 * Builds errors that carry a context and a chain of causes, and renders them for logs.
 */
#include "veltrane/sync/error.h"

#include "store_core/error.h"

namespace veltrane::sync {

Error::Error(std::string context, const platform::Error& cause)
    : context_(std::move(context)), causes_{cause.display()}, system_(cause) {}

// The platform error at the bottom is carried along, so it survives any number of wrappings;
// debug() prints it last.
Error::Error(std::string context, const Error& cause)
    : context_(std::move(context)), causes_{cause.display()}, system_(cause.system_) {
  cause.causes(causes_);
}

Error::Error(std::string context, std::string cause) : context_(std::move(context)), causes_{std::move(cause)} {}

std::string Error::full_text() const { return store_core::full_text(*this); }

std::string Error::debug() const {
  std::string out = "sync::Error(\"" + context_ + "\"";
  for (auto& c : causes_) out += ", \"" + c + "\"";
  if (system_) out += ", " + system_->debug();
  return out + ")";
}

}  // namespace veltrane::sync
