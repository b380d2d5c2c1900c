/*
 * Pins the texts, numeric order and cause chain of FrameError, and the inclusive bound of
 * check_frame_len. Expected strings are spelled out in full, so rewording a message or reordering
 * the kinds fails here.
 */
#include "store_proto/frame.h"

#include <gtest/gtest.h>

#include "store_core/error.h"

namespace store_proto {
namespace {

using store_core::EncodingError;

TEST(FrameError, DisplayAndDebug) {
  struct Case {
    FrameError err;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {FrameError::version(2), "неподдерживаемая версия протокола 2", "Version(2)"},
      {FrameError::version(0), "неподдерживаемая версия протокола 0", "Version(0)"},
      {FrameError::too_large(5000000, 4194304), "сообщение больше 4194304 байт: 5000000",
       "TooLarge { len: 5000000, max: 4194304 }"},
      {FrameError::empty(), "пустое сообщение", "Empty"},
      {FrameError::bad_signature(), "неверная подпись", "BadSignature"},
      {FrameError::not_member(), "подписавший не член control plane", "NotMember"},
      {FrameError::stale(), "метка времени слишком далеко от текущего времени", "Stale"},
      {FrameError::stream("reset \"x\""), "поток: reset \"x\"", "Stream(\"reset \\\"x\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
    std::vector<std::string> causes;
    // causes appends to the caller's vector; kinds that wrap no other error must leave it empty,
    // including Stream, whose detail is plain text.
    c.err.causes(causes);
    EXPECT_TRUE(causes.empty()) << c.debug;
  }
}

TEST(FrameError, OnlyEncodingHasACause) {
  const FrameError e = EncodingError(EncodingError::Kind::InputTooShort);
  EXPECT_EQ(e.kind(), FrameError::Kind::Encoding);
  const std::string inner = EncodingError(EncodingError::Kind::InputTooShort).display();
  EXPECT_EQ(e.display(), "сериализация: " + inner);
  EXPECT_EQ(e.debug(), "Encoding(InputTooShort)");
  // The inner text appears twice: display already embeds it, and full_text then appends the cause
  // after a colon.
  EXPECT_EQ(store_core::full_text(e), "сериализация: " + inner + ": " + inner);
}

TEST(FrameError, KindsInOrder) {
  using K = FrameError::Kind;
  const K order[] = {K::Version, K::TooLarge, K::Empty, K::Encoding, K::BadSignature, K::NotMember, K::Stale, K::Stream};
  // Ties each kind to its number, 0 for Version up to 7 for Stream, so a new kind inserted in the
  // middle would shift the rest and fail.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<int>(order[i]), i);
}

TEST(FrameLimits, ExactlyTheLimitIsAllowed) {
  struct Case {
    std::size_t max;
  };
  for (std::size_t max : {kApiFrameLimit, kCtlFrameLimit}) {
    EXPECT_TRUE(check_frame_len(max, max).has_value());
    // Length zero passes this check, which looks only at the upper bound; it does not return the
    // Empty kind.
    EXPECT_TRUE(check_frame_len(0, max).has_value());
    auto over = check_frame_len(max + 1, max);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), FrameError::too_large(max + 1, max));
  }
  // 4 * 1024 * 1024 = 4194304 bytes here, and 1024 * 1024 = 1048576 for the control limit.
  EXPECT_EQ(kApiFrameLimit, 4194304u);
  EXPECT_EQ(kCtlFrameLimit, 1048576u);
}

}  // namespace
}  // namespace store_proto
