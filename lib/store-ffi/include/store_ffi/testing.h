#pragma once

// What the tests, the benchmarks and the tour reach in a session beyond its calls: its client
// settings, its device key, its root poll and device name, and the runtimes still alive. The
// program itself uses none of these; the state and the call machinery stay the library's own
// (its src/). The data folder's file names are in session.h (data_files).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "store_client/client_config.h"
#include "store_core/crypto.h"
#include "store_ffi/error.h"
#include "store_ffi/session.h"

namespace store_ffi::testing {

// The threads that run a session's io_context (the heavy work runs on its pool).
inline constexpr std::size_t kWorkerThreads = 2;

// The client settings of an open session. Changes reach the clients connected after them,
// not one already up. Caller's thread, with no call of the session running; the session must
// be open.
store_client::ClientConfig& client_settings(const Session& session);

// The device key of a data folder, made and stored there on first read; Internal when the
// file can neither be read nor written.
Result<store_core::crypto::SigningKey> device_key(const std::filesystem::path& data_dir);
// The same for an open session's data folder.
Result<store_core::crypto::SigningKey> device_key(const Session& session);

// Sets the interval between two root reads of a running session's root wait (the change feed
// and the sync engine's remote thread); a wait already sleeping keeps its interval. Any thread.
void set_root_poll(const Session& session, Millis interval);

// The device name the session uses for its items (set_device_name). Any thread.
std::string device_name(const Session& session);

// The client settings a connection set gives, with the session's defaults, as open reads it.
Result<store_client::ClientConfig> client_config(std::string_view bundle);

// Runtimes of sessions not yet fully gone, in this process (tests wait for zero).
std::size_t live_runtimes();

}  // namespace store_ffi::testing
