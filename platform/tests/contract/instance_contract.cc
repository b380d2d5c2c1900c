/*
 * Checks the channel between a first start, which listens, and later ones, which find listen Busy
 * and send their bytes instead. Each message in the loop is a connection of its own, which the
 * listener accepts and reads up to a limit. Closing the listener makes accept fail with Closed,
 * and destroying it lets another channel listen.
 */
#include <thread>

#include "contract/contract.h"

namespace veltrane::platform::contract {

namespace {

using namespace std::chrono_literals;

class Instance : public testing::TestWithParam<InstanceBackend> {};

TEST_P(Instance, FirstListensLaterOnesSend) {
  auto first = GetParam().make();
  auto later = GetParam().make();
  auto listener = first->listen();
  ASSERT_TRUE(listener) << listener.error().debug();
  auto second = later->listen();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Error::Kind::Busy);

  struct Case {
    std::size_t size;
    std::size_t kept;
  };
  // The last size is one byte past the read limit of 65536: the read succeeds with the first 65536
  // bytes, and the send must succeed as well.
  const Case cases[] = {{0, 0}, {11, 11}, {65536, 65536}, {65537, 65536}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto message = pattern(c.size, static_cast<std::uint8_t>(c.size));
    // The send has its own thread so that it may wait while this one gets to accept.
    std::thread sender([&] { EXPECT_TRUE(later->send(message)); });
    auto conn = (*listener)->accept();
    ASSERT_TRUE(conn) << conn.error().debug();
    auto got = (*conn)->read_all(65536, 5s);
    sender.join();
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, std::vector<std::uint8_t>(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(c.kept)));
  }

  (*listener)->close();
  auto closed = (*listener)->accept();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), Error::Kind::Closed);
  listener->reset();
  EXPECT_TRUE(later->listen()) << "the next start is the first once the first has gone";
}

TEST_P(Instance, SendingWithNobodyListeningFails) {
  auto channel = GetParam().make();
  std::uint8_t b = 'x';
  EXPECT_FALSE(channel->send(std::span(&b, 1)));
}

INSTANTIATE_TEST_SUITE_P(Contract, Instance, testing::ValuesIn(instance_backends()), param_name<InstanceBackend>);

}  // namespace
}  // namespace veltrane::platform::contract
