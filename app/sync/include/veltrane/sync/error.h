#pragma once

// The sync engine's error: a short context text naming the step that failed, and the causes
// below it (a platform error, a file-system error or another sync error), nearest first.

#include <optional>
#include <string>
#include <vector>

#include "veltrane/platform/error.h"

namespace veltrane::sync {

class Error {
 public:
  Error(std::string context, const platform::Error& cause);
  Error(std::string context, const Error& cause);
  // A cause that is a plain text of ours ("недопустимое имя").
  Error(std::string context, std::string cause);

  const std::string& context() const { return context_; }
  // The platform error at the bottom of the chain, when there is one.
  const std::optional<platform::Error>& system() const { return system_; }

  std::string display() const { return context_; }
  void causes(std::vector<std::string>& out) const { out.insert(out.end(), causes_.begin(), causes_.end()); }
  // The context and every cause joined by ": ".
  std::string full_text() const;
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string context_;
  std::vector<std::string> causes_;
  std::optional<platform::Error> system_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace veltrane::sync
