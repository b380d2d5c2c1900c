/*
 * Gives tests a way into a session's internals: its client settings, device key, root poll
 * interval and name, plus the count of live runtimes. Fields with a mutex are accessed under it.
 */
#include "store_ffi/testing.h"

#include <mutex>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/session_state.h"

namespace store_ffi::testing {

static_assert(kWorkerThreads == Runtime::kWorkerThreads);

// A reference into the session's own state: writes change the live settings, and it must not
// outlive that state.
store_client::ClientConfig& client_settings(const Session& session) { return session.state()->settings; }

// Needs no open session: a bare state with just the folder set is enough.
Result<store_core::crypto::SigningKey> device_key(const std::filesystem::path& data_dir) {
  SessionState probe;
  probe.data_dir = data_dir;
  return session::read_device_key(probe);
}

Result<store_core::crypto::SigningKey> device_key(const Session& session) {
  return session::read_device_key(*session.state());
}

void set_root_poll(const Session& session, Millis interval) {
  const StatePtr& st = session.state();
  std::lock_guard l(st->poll_mu);
  st->root_poll = interval;
}

std::string device_name(const Session& session) {
  const StatePtr& st = session.state();
  std::lock_guard l(st->name_mu);
  return st->device_name;
}

Result<store_client::ClientConfig> client_config(std::string_view bundle) { return session::parse_bundle(bundle); }

std::size_t live_runtimes() { return Runtime::live(); }

}  // namespace store_ffi::testing
