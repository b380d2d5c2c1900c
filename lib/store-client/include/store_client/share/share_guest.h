#pragma once

// Reading a share link as a guest: a second endpoint with an identity of its own, made for one
// call and never stored, claims the share and reads its files. The user's own keys take no part.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/share/share.h"

namespace store_client {

class Client;

namespace share {

// How long a guest's close may take before the guest is dropped anyway.
inline constexpr std::chrono::seconds kGuestCloseLimit{5};

// The guest's settings: `base` (for its limits, clocks and pool) with the link's control plane
// and cluster key, and no folder or file of the user's: no blob folder (a temporary one), no
// root-version file, no account file, no parts folder.
ClientConfig guest_config(const ClientConfig& base, const store_proto::ShareLink& link);

// Parses the link, binds a guest endpoint on `ex` under a fresh identity, looks the share up
// and claims it for that endpoint (both signed by the share's auth key), and opens its bundle.
// Every failure after the bind closes the guest before it is returned, and so does abandoning
// the call. The control plane's refusal of the lookup or the claim is ShareRefused.
asio::awaitable<std::expected<OpenedShare, ClientError>> open_from_link(asio::any_io_executor ex, ClientConfig base,
                                                                        std::string text);

// Closes a guest client when dropped while armed; the close runs on the guest's own executor,
// bounded by kGuestCloseLimit, so an abandoned caller never leaves the endpoint open.
class GuestCloser {
 public:
  GuestCloser() = default;
  explicit GuestCloser(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  GuestCloser(GuestCloser&& o) noexcept = default;
  GuestCloser& operator=(GuestCloser&& o) noexcept;
  GuestCloser(const GuestCloser&) = delete;
  GuestCloser& operator=(const GuestCloser&) = delete;
  ~GuestCloser();
  const std::shared_ptr<Client>& client() const { return client_; }
  // The client, no longer closed by this guard.
  [[nodiscard]] std::shared_ptr<Client> disarm() { return std::move(client_); }

 private:
  std::shared_ptr<Client> client_;
};

// Guest clients opened by open_from_link whose close has not finished, in this process.
std::size_t open_guests();

}  // namespace share
}  // namespace store_client
