#pragma once

// For benchmarks: an endpoint bound to 127.0.0.1 and the address to dial it by. Test support only.

#include <cstdlib>

#include <asio/ip/address.hpp>

#include "store_transport/endpoint.h"

namespace test_support {

inline store_transport::EndpointPtr bind_loopback(asio::any_io_executor ex) {
  store_transport::EndpointBuilder b;
  b.clear_bind_addrs();
  (void)b.add_bind_addr("127.0.0.1:0");
  auto r = b.bind(ex);
  if (!r) std::abort();
  return *r;
}

inline store_transport::PeerAddr addr_of(const store_transport::Endpoint& ep) {
  return store_transport::PeerAddr{
      ep.id(), {store_transport::SocketAddr(asio::ip::make_address("127.0.0.1"), ep.local_addrs().at(0).port())}};
}

}  // namespace test_support
