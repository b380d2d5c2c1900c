/*
 * Builds the library's error values and turns them into text. IoError carries a system message
 * with its OS code and sorts such codes into a few kinds. CoreError has one factory per kind for
 * most kinds, and these share a small set of fields (a_, b_, h1_, h2_, text_) whose meaning
 * depends on kind_. display, debug and causes switch on kind_ and must read those fields the way
 * the factory filled them.
 */
#include "store_core/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "store_core/debug.h"

namespace store_core {

IoError IoError::from_errno(int err, std::string_view what) {
  // Copied into a string at once, since strerror may reuse its buffer on a later call.
  std::string text = std::strerror(err);
  // With a context given, the text reads like "open: No such file or directory"; an empty one
  // leaves the system message alone.
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  return IoError(std::move(text), err);
}

IoError::Kind IoError::kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return Kind::NotFound;
    case ENOSPC: return Kind::StorageFull;
    case EDQUOT: return Kind::QuotaExceeded;
    default: return Kind::Other;
  }
}

// Takes plain numbers instead of the Windows constants, so it builds on other platforms too.
IoError::Kind IoError::kind_of_windows_code(std::uint32_t code) {
  switch (code) {
    // file, path, mode or network path and name not found
    case 2: case 3: case 15: case 53: case 67: return Kind::NotFound;
    case 39: case 112: return Kind::StorageFull;  // handle disk full, disk full
    case 1295: case 10069: return Kind::QuotaExceeded;
    default: return Kind::Other;
  }
}

IoError::Kind IoError::kind_of_os_code(int code) {
  // Code 0 means that no OS error is attached, so there is nothing to classify.
  if (code == 0) return Kind::Other;
#ifdef _WIN32
  return kind_of_windows_code(static_cast<std::uint32_t>(code));
#else
  return kind_of_errno(code);
#endif
}

std::string IoError::display() const {
  // An error without an OS code shows its text alone; code 2 adds " (os error 2)" at the end.
  if (code == 0) return text;
  return fmt::format("{} (os error {})", text, code);
}

// a_ holds the version byte that was found, not the one that was expected.
CoreError CoreError::unsupported_version(std::uint8_t v) {
  CoreError e(Kind::UnsupportedVersion);
  e.a_ = v;
  return e;
}
CoreError CoreError::empty_blob() { return CoreError(Kind::EmptyBlob); }
CoreError CoreError::trailing_bytes(std::size_t n) {
  CoreError e(Kind::TrailingBytes);
  e.a_ = n;
  return e;
}
CoreError CoreError::decrypt() { return CoreError(Kind::Decrypt); }
// k goes to a_ and m to b_; display and debug print them in that order.
CoreError CoreError::invalid_params(std::uint8_t k, std::uint8_t m) {
  CoreError e(Kind::InvalidParams);
  e.a_ = k;
  e.b_ = m;
  return e;
}
// The count at hand goes first and the required one second. Both are plain sizes, so the compiler
// will not notice swapped arguments.
CoreError CoreError::not_enough_shards(std::size_t have, std::size_t need) {
  CoreError e(Kind::NotEnoughShards);
  e.a_ = have;
  e.b_ = need;
  return e;
}
// Expected first, actual second: both have the same type, and a swap would only show up as a
// misleading message.
CoreError CoreError::hash_mismatch(const Hash& expected, const Hash& actual) {
  CoreError e(Kind::HashMismatch);
  e.h1_ = expected;
  e.h2_ = actual;
  return e;
}
CoreError CoreError::corrupt_stripe(std::string_view defect) {
  CoreError e(Kind::CorruptStripe);
  e.text_ = defect;
  return e;
}
CoreError CoreError::bad_recipient() { return CoreError(Kind::BadRecipient); }
CoreError CoreError::bad_signature() { return CoreError(Kind::BadSignature); }
CoreError CoreError::key_count_mismatch(std::size_t keys, std::size_t stripes) {
  CoreError e(Kind::KeyCountMismatch);
  e.a_ = keys;
  e.b_ = stripes;
  return e;
}
CoreError CoreError::segment_len_mismatch(std::string_view defect) {
  CoreError e(Kind::SegmentLenMismatch);
  e.text_ = defect;
  return e;
}
// Keeps two renderings of the foreign error: text_ feeds display and causes, debug_text_ only
// feeds debug.
CoreError CoreError::reed_solomon(std::string display, std::string debug) {
  CoreError e(Kind::ReedSolomon);
  e.text_ = std::move(display);
  e.debug_text_ = std::move(debug);
  return e;
}
CoreError CoreError::key_ring(std::string defect) {
  CoreError e(Kind::KeyRing);
  e.text_ = std::move(defect);
  return e;
}
// Flattens the I/O error: text_ takes the full display form, OS code included, so the code need
// not be added again when printing. io_code_ keeps the bare number beside it.
CoreError CoreError::io(IoError err) {
  CoreError e(Kind::Io);
  e.io_code_ = err.code;
  e.text_ = err.display();
  return e;
}

std::string CoreError::display() const {
  // There is no default case, which lets the compiler warn when a new kind is added without a
  // message; the empty string after the switch is for a value outside the enum.
  switch (kind_) {
    case Kind::UnsupportedVersion: return fmt::format("неподдерживаемая версия формата {}", a_);
    case Kind::EmptyBlob: return "пустой блоб";
    case Kind::TrailingBytes: return fmt::format("лишние {} байт после значения в блобе", a_);
    case Kind::Encoding: return fmt::format("сериализация: {}", encoding_.display());
    case Kind::Decrypt: return "ошибка расшифровки или подмена данных";
    case Kind::InvalidParams: return fmt::format("неверные параметры кодирования k={}, m={}", a_, b_);
    case Kind::NotEnoughShards: return fmt::format("недостаточно целых шардов: есть {}, нужно {}", a_, b_);
    case Kind::HashMismatch:
      return fmt::format("хэш не совпал: ожидался {}, получен {}", h1_.to_string(), h2_.to_string());
    case Kind::CorruptStripe: return fmt::format("повреждённый страйп: {}", text_);
    case Kind::BadRecipient: return "неверный открытый ключ получателя (точка малого порядка)";
    case Kind::BadSignature: return "неверная подпись корня";
    case Kind::KeyCountMismatch:
      return fmt::format("число ключей сегментов ({}) не совпадает с числом страйпов ({})", a_, b_);
    case Kind::SegmentLenMismatch: return fmt::format("длины сегментов не согласованы с манифестом: {}", text_);
    case Kind::ReedSolomon: return fmt::format("reed-solomon: {}", text_);
    case Kind::Io: return fmt::format("ввод-вывод: {}", text_);
    case Kind::KeyRing: return fmt::format("связка ключей не принята: {}", text_);
  }
  return {};
}

std::string CoreError::debug() const {
  DebugOut o;
  switch (kind_) {
    case Kind::UnsupportedVersion: o.tuple("UnsupportedVersion", a_); break;
    case Kind::EmptyBlob: o.unit("EmptyBlob"); break;
    case Kind::TrailingBytes: o.tuple("TrailingBytes", a_); break;
    // The nested error already comes in debug form, so it is wrapped raw; passing it as a string
    // field could quote it a second time.
    case Kind::Encoding: o.raw("Encoding(" + encoding_.debug() + ")"); break;
    case Kind::Decrypt: o.unit("Decrypt"); break;
    case Kind::InvalidParams: o.record("InvalidParams").field("k", a_).field("m", b_); break;
    case Kind::NotEnoughShards: o.record("NotEnoughShards").field("have", a_).field("need", b_); break;
    case Kind::HashMismatch: o.record("HashMismatch").field("expected", h1_).field("actual", h2_); break;
    case Kind::CorruptStripe: o.tuple("CorruptStripe", text_); break;
    case Kind::BadRecipient: o.unit("BadRecipient"); break;
    case Kind::BadSignature: o.unit("BadSignature"); break;
    case Kind::KeyCountMismatch: o.record("KeyCountMismatch").field("keys", a_).field("stripes", b_); break;
    case Kind::SegmentLenMismatch: o.tuple("SegmentLenMismatch", text_); break;
    // debug_text_ was rendered by whoever created the error and goes in without quotes, unlike the
    // Io text below, which is an ordinary message and gets quoted and escaped.
    case Kind::ReedSolomon: o.raw("ReedSolomon(" + debug_text_ + ")"); break;
    case Kind::Io: o.raw(fmt::format("Io({})", debug_quote(text_))); break;
    case Kind::KeyRing: o.tuple("KeyRing", text_); break;
  }
  return std::move(o).take();
}

// Appends the messages of the underlying error and leaves what is already in out. Only kinds that
// wrap another error have one; for the others display says everything.
void CoreError::causes(std::vector<std::string>& out) const {
  switch (kind_) {
    case Kind::Encoding: out.push_back(encoding_.display()); break;
    case Kind::ReedSolomon:
    case Kind::Io: out.push_back(text_); break;
    default: break;
  }
}

}  // namespace store_core
