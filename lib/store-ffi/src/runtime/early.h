#pragma once

// A step started beside the ones before it: it runs on its own and its result waits until it is
// taken. Left untaken, it runs to its end and the result goes with the last holder.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "store_ffi/error.h"

namespace store_ffi::detail {

std::string what_of(std::exception_ptr e);

template <class T>
class Early {
 public:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::expected<T, SessionError>)>;
  explicit Early(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
};

template <class T>
std::shared_ptr<Early<T>> start_early(const asio::any_io_executor& ex, asio::awaitable<std::expected<T, SessionError>> op) {
  auto early = std::make_shared<Early<T>>(ex);
  auto done = [early](std::exception_ptr e, std::expected<T, SessionError> r) {
    if (e) r = std::unexpected(SessionError::internal(what_of(e)));
    early->channel.try_send(std::error_code{}, std::move(r));
  };
  asio::co_spawn(ex, std::move(op), std::move(done));
  return early;
}

template <class T>
asio::awaitable<std::expected<T, SessionError>> take_early(std::shared_ptr<Early<T>> early) {
  std::error_code ec;
  auto r = co_await early->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(SessionError::internal(ec.message()));
  co_return r;
}

}  // namespace store_ffi::detail
