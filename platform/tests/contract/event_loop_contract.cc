/*
 * Checks that posts from the start callback and from another thread run on the loop thread in the
 * order posted, until quit. The start callback posts 1 before it starts the thread that posts 2 to
 * 50; number 50 arms a wake, and the wake quits the loop. If any link of that chain is lost, run
 * does not return.
 */
#include <thread>

#include "contract/contract.h"

namespace veltrane::platform::contract {

namespace {

using namespace std::chrono_literals;

class Loop : public testing::TestWithParam<EventLoopBackend> {};

TEST_P(Loop, PostsRunInOrderOnTheLoopThreadUntilQuit) {
  auto loop = GetParam().make();
  auto proxy = loop->proxy();
  // Needs no lock: the posts write it on the loop thread, and the checks read it after run has
  // returned.
  std::vector<int> order;
  std::thread::id loop_thread;
  int wakes = 0;
  std::thread poster;
  loop->run(
      [&] {
        loop_thread = std::this_thread::get_id();
        EXPECT_TRUE(proxy->post([&] { order.push_back(1); }));
        poster = std::thread([&] {
          for (int i = 2; i <= 50; ++i)
            EXPECT_TRUE(proxy->post([&, i] {
              EXPECT_EQ(std::this_thread::get_id(), loop_thread);
              order.push_back(i);
              if (i == 50) loop->wake_at(std::chrono::steady_clock::now() + 20ms);
            }));
        });
      },
      [&] {
        ++wakes;
        loop->quit();
      });
  poster.join();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(proxy->post([] {})) << "a post after the end is dropped";
}

INSTANTIATE_TEST_SUITE_P(Contract, Loop, testing::ValuesIn(event_loop_backends()), param_name<EventLoopBackend>);

}  // namespace
}  // namespace veltrane::platform::contract
