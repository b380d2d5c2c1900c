#pragma once

// Opening the store: the build's connection set and the per-user data folder become the one
// session of the process, named after the computer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store_ffi/error.h"
#include "store_ffi/session.h"
#include "veltrane/system.h"

namespace veltrane::store {

inline constexpr std::string_view kTarget = "Veltrane::store";

using store_ffi::SessionError;

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    Failed,     // the session's error, kept whole
    NoBundle,   // the build carries no connection set
    BadBundle,  // the session refused the connection set
  };

  static StoreError failed(SessionError e) { return StoreError(Kind::Failed, std::move(e)); }
  static StoreError no_bundle() { return StoreError(Kind::NoBundle, std::nullopt); }
  static StoreError bad_bundle() { return StoreError(Kind::BadBundle, std::nullopt); }

  Kind kind() const { return kind_; }
  // Set for Failed only.
  const std::optional<SessionError>& session_error() const { return session_; }

 private:
  StoreError(Kind k, std::optional<SessionError> e) : kind_(k), session_(std::move(e)) {}
  Kind kind_;
  std::optional<SessionError> session_;
};

using Opened = std::expected<store_ffi::Session, StoreError>;

struct Settings {
  std::string join;                  // the connection-set text, untrimmed
  std::filesystem::path data_dir;
  store_ffi::SessionOptions options;
};

// The build's connection set and the data folder of this user.
Settings settings(const system::Host& h = system::host());

// Opens a session: trims the set, makes the data folder, opens, names the device. Every call
// tries anew; the program goes through open().
Opened open_with(const Settings& settings, const system::Host& h = system::host());

// The process's one result: computed on the first call, the same for every later one (a failure
// is retried only by starting the program again). Concurrent first calls wait for the one run.
const Opened& open();

// The kind's name for log lines; a quota error that allows only deletes is
// "QuotaExceeded(deleteOnly)".
std::string kind_name(SessionError::Kind kind, bool delete_only);
std::string kind_name(const SessionError& e);
// The user-interface text of a session error.
std::string error_text(const SessionError& e);

}  // namespace veltrane::store
