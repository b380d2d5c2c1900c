#pragma once

// The account operations of the session: a new account from the web site's grant, signing a
// device in by password or invitation, inviting another device, signing out, and the usage
// figures. They are the only code that writes or deletes the key files of the data folder.
// Creation and sign-in hold the client lock from start to end and leave the connected client
// and the "net.lock" handle in the session.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/session_state.h"
#include "store_ffi/qr.h"
#include "store_ffi/session.h"

namespace store_ffi {

namespace session {

inline constexpr std::uint32_t kInviteAttempts = 5;
inline constexpr std::uint32_t kDefaultInviteSeconds = 600;

// The account key of an identity text: 64 hex digits of an Ed25519 point, else InvalidArgument.
Result<store_proto::PublicKey> parse_account_text(std::string_view text);

asio::awaitable<Result<std::string>> create_account(StatePtr st, std::string grant, std::string password);
asio::awaitable<Result<std::string>> sign_in(StatePtr st, SignIn form);
// `qr` must outlive the call.
asio::awaitable<Result<Invitation>> create_invite(StatePtr st, std::uint64_t seconds, std::uint32_t nanos,
                                                  const QrEncoder* qr);
asio::awaitable<Result<void>> remove_device(StatePtr st);
asio::awaitable<Result<bool>> sign_out(StatePtr st);
asio::awaitable<Result<Usage>> usage(StatePtr st);

// The validity in milliseconds, saturating.
std::uint64_t validity_ms(std::uint64_t seconds, std::uint32_t nanos);

}  // namespace session
}  // namespace store_ffi
