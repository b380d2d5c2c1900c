/*
 * Builds a ByteQueue from copied bytes, a borrowed view and more copied bytes, then trims both
 * ends and compares what is left with a plain vector holding the same bytes. Peeking comes first
 * because it leaves the queue intact, while the final read empties it. The shared_ptr use count
 * shows whether the queue still holds the view's owner.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "byte_queue.h"

namespace byte_queue_test {

using store_transport::detail::ByteQueue;

// Values wrap after 255, so long runs repeat every 256 bytes; the different starting values make
// the joins between pieces visible.
std::vector<std::uint8_t> numbered(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

std::vector<std::uint8_t> peeked(const ByteQueue& q, std::size_t skip) {
  // There is room for 16 pieces and no byte limit, so a queue split into more pieces would come
  // back cut short.
  std::vector<ngtcp2_vec> vecs(16);
  const std::size_t n = q.peek(skip, vecs.data(), vecs.size(), SIZE_MAX);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), vecs[i].base, vecs[i].base + vecs[i].len);
  return out;
}

// Views and copies in one queue: every way out sees the bytes in order, and a view's owner is let
// go once the queue is past its bytes, from the front or the back.
TEST(ByteQueue, ViewsAndCopiesMixAndViewsReleaseTheirOwners) {
  struct Case {
    const char* name;
    std::size_t copied_before, viewed, copied_after;
    std::size_t dropped;  // from the front before reading the rest
    std::size_t cut = 0;  // from the back
  };
  const Case cases[] = {
      {"view alone", 0, 5000, 0, 0},
      {"copy, view, copy", 100, 70000, 3000, 0},
      {"drop into the view", 100, 70000, 3000, 2000},
      {"drop past the view", 100, 70000, 3000, 70100},
      {"view after a full chunk", 4096, 10, 1, 4100},
      {"cut into the view", 100, 70000, 3000, 0, 3500},
      {"cut past the view", 100, 70000, 3000, 50, 73000},
      {"drop and cut meet in the view", 100, 70000, 3000, 30000, 43100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = numbered(c.copied_before, 1);
    auto held = std::make_shared<std::vector<std::uint8_t>>(numbered(c.viewed, 7));
    const auto after = numbered(c.copied_after, 13);
    std::vector<std::uint8_t> all = before;
    all.insert(all.end(), held->begin(), held->end());
    all.insert(all.end(), after.begin(), after.end());

    ByteQueue q;
    q.append(before.data(), before.size());
    q.append_view(held->data(), held->size(), held);
    q.append(after.data(), after.size());
    EXPECT_EQ(q.size(), all.size());
    EXPECT_EQ(peeked(q, 0), all);
    // Starts one byte inside the view, so every case needs at least one viewed byte.
    EXPECT_EQ(peeked(q, c.copied_before + 1), std::vector<std::uint8_t>(all.begin() + c.copied_before + 1, all.end()));
    // One reference is the test's own, the other the queue's.
    EXPECT_EQ(held.use_count(), 2);

    q.drop_front(c.dropped);
    q.drop_back(c.cut);
    const std::size_t left_begin = c.dropped, left_end = all.size() - c.cut;
    // The view survives only if the remaining range is non-empty and overlaps it. Dropping 30000
    // and cutting 43100 of 73100 bytes gives 30000 for both ends, so nothing remains and the count
    // must be 1.
    const bool view_left =
        left_begin < left_end && left_begin < c.copied_before + c.viewed && left_end > c.copied_before;
    EXPECT_EQ(held.use_count(), view_left ? 2 : 1);
    EXPECT_EQ(q.size(), left_end - left_begin);
    std::vector<std::uint8_t> rest(q.size());
    EXPECT_EQ(q.read(rest.data(), rest.size()), left_end - left_begin);
    EXPECT_EQ(rest, std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(left_begin),
                                              all.begin() + static_cast<std::ptrdiff_t>(left_end)));
    // Reading consumes the bytes, so a view that survived the trimming must be released here.
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(held.use_count(), 1);
  }
}

}  // namespace byte_queue_test
