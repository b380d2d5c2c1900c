/*
 * Builds and prints the error type of message framing. Each factory sets the kind and only the
 * fields that kind uses, and the printing methods switch on the kind to read those same fields, so
 * a new kind needs a branch in both. display() gives the Russian text for users, debug() a
 * structured form for logs.
 */
#include "store_proto/frame.h"

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_proto {

FrameError FrameError::version(std::uint8_t found) {
  FrameError e(Kind::Version);
  e.version_ = found;
  return e;
}

// len is the size that was found and max the limit it broke; both are plain numbers, so keep the
// order at the call.
FrameError FrameError::too_large(std::size_t len, std::size_t max) {
  FrameError e(Kind::TooLarge);
  e.len_ = len;
  e.max_ = max;
  return e;
}

FrameError FrameError::empty() { return FrameError(Kind::Empty); }
FrameError FrameError::bad_signature() { return FrameError(Kind::BadSignature); }
FrameError FrameError::not_member() { return FrameError(Kind::NotMember); }
FrameError FrameError::stale() { return FrameError(Kind::Stale); }

FrameError FrameError::stream(std::string text) {
  FrameError e(Kind::Stream);
  e.text_ = std::move(text);
  return e;
}

std::string FrameError::display() const {
  switch (kind_) {
    case Kind::Version: return fmt::format("неподдерживаемая версия протокола {}", version_);
    case Kind::TooLarge: return fmt::format("сообщение больше {} байт: {}", max_, len_);
    case Kind::Empty: return "пустое сообщение";
    case Kind::Encoding: return fmt::format("сериализация: {}", encoding_.display());
    case Kind::BadSignature: return "неверная подпись";
    case Kind::NotMember: return "подписавший не член control plane";
    case Kind::Stale: return "метка времени слишком далеко от текущего времени";
    case Kind::Stream: return fmt::format("поток: {}", text_);
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return {};
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::Version: return fmt::format("Version({})", version_);
    // Doubled braces print as single ones: len 10 and max 5 give TooLarge { len: 10, max: 5 }.
    case Kind::TooLarge: return fmt::format("TooLarge {{ len: {}, max: {} }}", len_, max_);
    case Kind::Empty: return "Empty";
    case Kind::Encoding: return fmt::format("Encoding({})", encoding_.debug());
    case Kind::BadSignature: return "BadSignature";
    case Kind::NotMember: return "NotMember";
    case Kind::Stale: return "Stale";
    case Kind::Stream: return fmt::format("Stream({})", store_core::debug_quote(text_));
  }
  return {};
}

void FrameError::causes(std::vector<std::string>& out) const {
  // Only an encoding error wraps another error. Its text also appears inside display(), so
  // printing both shows it twice.
  if (kind_ == Kind::Encoding) out.push_back(encoding_.display());
}

}  // namespace store_proto
