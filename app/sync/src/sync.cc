/*
 * Turns placeholder identities into byte blobs and sync state into a small JSON file, and reads
 * both back. A blob is accepted when its magic, exact length and id text all fit. State is saved
 * through a temporary file that then replaces the real one, and is loaded through a streaming
 * reader that refuses the text at the first wrong value. A refused or unreadable state file
 * becomes a default state, so load() has no failure to report.
 */
#include "veltrane/sync/sync.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "store_core/log.h"
#include "veltrane/platform/constants.h"
#include "veltrane/platform/environment.h"

namespace veltrane::sync {

namespace fs = std::filesystem;
namespace log = store_core::log;

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'T', '1', 0};
// 4 + 1 + 32 + 32. The id's length comes on top: "root" makes a blob of 73 bytes, a 32-character
// id one of 101.
constexpr std::size_t kFixed = 69;  // magic, length byte and both versions

// Fits a version of any length into the fixed array: a shorter one is followed by zeros, a longer
// one is cut at the array's end.
void copy_version(const store_core::Bytes& from, Version& to) {
  to.fill(0);
  std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
}

// Takes capitals too, though set_anchor() writes small letters; -1 marks any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Capital hex digits are refused here, unlike in hex_digit().
bool is_item_id_text(std::string_view id) {
  if (id == "root" || id == "trash") return true;
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

PlaceholderIdentity PlaceholderIdentity::from_item(const Item& item) {
  PlaceholderIdentity p;
  p.id = item.id;
  copy_version(item.content_version, p.content_version);
  copy_version(item.metadata_version, p.metadata_version);
  return p;
}

std::vector<std::uint8_t> PlaceholderIdentity::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(id.size() + kFixed);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  // One byte is enough for the ids parse() takes back, which have at most 32 characters.
  out.push_back(static_cast<std::uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), content_version.begin(), content_version.end());
  out.insert(out.end(), metadata_version.begin(), metadata_version.end());
  return out;
}

std::optional<PlaceholderIdentity> PlaceholderIdentity::parse(std::span<const std::uint8_t> blob) {
  // Five bytes are the magic and the length byte, so blob[4] can be read once this has passed.
  if (blob.size() < 5 || std::memcmp(blob.data(), kMagic, 4) != 0) return std::nullopt;
  std::size_t len = blob[4];
  // An exact match, so trailing bytes refuse the blob as well. It also keeps the copies below in
  // bounds: with len 32 the versions start at 37 and 69 and end at 101.
  if (blob.size() != len + kFixed) return std::nullopt;
  std::string_view id(reinterpret_cast<const char*>(blob.data() + 5), len);
  if (!platform::valid_utf8(id) || !is_item_id_text(id)) return std::nullopt;
  PlaceholderIdentity p;
  p.id = std::string(id);
  std::memcpy(p.content_version.data(), blob.data() + 5 + len, 32);
  std::memcpy(p.metadata_version.data(), blob.data() + 37 + len, 32);
  return p;
}

// Writes the high half of a byte first, so 0x0A becomes "0a". An empty span leaves an empty
// anchor, which is not the same as having none.
void SyncState::set_anchor(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  anchor = std::move(text);
}

// No anchor, an odd length and a character that is not hex all give nullopt, while an empty anchor
// gives an empty vector.
std::optional<std::vector<std::uint8_t>> SyncState::anchor_bytes() const {
  if (!anchor || anchor->size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(anchor->size() / 2);
  for (std::size_t i = 0; i < anchor->size(); i += 2) {
    int hi = hex_digit((*anchor)[i]), lo = hex_digit((*anchor)[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string SyncState::serialize() const {
  std::string out;
  out.reserve(128);
  out += "{\n  \"anchor\": ";
  // The replace handler keeps dump() from throwing on an anchor that is not valid UTF-8; the bad
  // bytes become replacement characters.
  out += anchor ? nlohmann::json(*anchor).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null";
  out += ",\n  \"trash_purged_at\": ";
  out += std::to_string(trash_purged_at);
  out += "\n}";
  return out;
}

// For "state.json" the text goes to "state.json.tmp" first. The replacement is tried only after a
// successful write, so a write that fails leaves the previous file as it was.
void SyncState::save(const fs::path& file, Disk& disk) const {
  auto tmp = file;
  tmp.replace_extension("json.tmp");
  auto text = serialize();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto r = disk.write(tmp, bytes);
  if (r) r = disk.replace(tmp, file);
  // The cause is left out on purpose: the state in memory stays and the next save tries again.
  if (!r) log::warn(kTarget, "состояние синхронизации не записано");
}

namespace {

// The two members of the object, or the two elements of the array form; unknown members of
// any shape are passed over, a known member given twice is refused.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SyncState state;

  bool null() override { return scalar(Value::Null); }
  bool boolean(bool) override { return scalar(Value::Other); }
  bool number_integer(number_integer_t) override { return scalar(Value::Other); }
  // The library reports -1 as a signed integer, and 1.0 or a number too big for 64 bits as a
  // float, so none of them can become trash_purged_at.
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return scalar(Value::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other); }
  bool string(string_t& s) override {
    text_ = std::move(s);
    return scalar(Value::String);
  }
  bool binary(binary_t&) override { return scalar(Value::Other); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    // A key inside a nested object must not change member_: in {"x": {"anchor": 1}} the inner key
    // is ignored.
    if (depth_ != 1) return true;
    member_ = k == "anchor" ? Member::Anchor : k == "trash_purged_at" ? Member::Purged : Member::Unknown;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    // Catches an array that is too short, such as [null]; a third element is already refused in
    // take().
    if (depth_ == 1 && !top_is_object_ && elements_ != 2) return false;
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Value { Null, String, Unsigned, Other, Container };
  enum class Member { Anchor, Purged, Unknown };

  bool open(bool object) {
    // A container directly inside the top level counts as a value there: fine for an unknown
    // member, refused for a known one and in the array form.
    if (depth_ == 0) {
      top_is_object_ = object;
    } else if (depth_ == 1 && !take(Value::Container)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A bare scalar as the whole text is refused, and one nested deeper than the top level is
  // skipped.
  bool scalar(Value v) { return depth_ == 0 ? false : depth_ == 1 ? take(v) : true; }

  // A value directly inside the top-level object or array.
  bool take(Value v) {
    Member m = member_;
    if (!top_is_object_) {
      if (elements_ >= 2) return false;
      // The array form has no keys, so the position decides: ["0a", 5] reads as the anchor "0a"
      // and the time 5.
      m = elements_ == 0 ? Member::Anchor : Member::Purged;
      ++elements_;
    }
    switch (m) {
      case Member::Anchor:
        // A null is marked as seen too, so a second "anchor" after it is refused.
        if (seen_anchor_ || (v != Value::Null && v != Value::String)) return false;
        seen_anchor_ = true;
        if (v == Value::String) state.anchor = std::move(text_);
        return true;
      case Member::Purged:
        if (seen_purged_ || v != Value::Unsigned) return false;
        seen_purged_ = true;
        state.trash_purged_at = number_;
        return true;
      case Member::Unknown: return true;
    }
    return false;
  }

  int depth_ = 0;
  bool top_is_object_ = true;
  std::size_t elements_ = 0;
  Member member_ = Member::Unknown;
  bool seen_anchor_ = false, seen_purged_ = false;
  std::string text_;
  std::uint64_t number_ = 0;
};

}  // namespace

// A member missing from the object form keeps its default and is no error, so {} parses. The last
// argument of sax_parse makes it strict: text after the closing bracket fails the parse.
std::optional<SyncState> SyncState::parse(std::string_view text) {
  // The library skips a byte-order mark; the file never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Reader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return reader.state;
}

SyncState SyncState::load(const fs::path& file, Disk& disk) {
  auto bytes = disk.read(file);
  if (!bytes) {
    // Only a file that is too large is logged; other read errors and text that does not parse give
    // the default state silently.
    if (bytes.error().code() == platform::win32_error::FILE_TOO_LARGE)
      log::warn(kTarget, "состояние синхронизации не прочитано: файл слишком велик", {{"path", file.string()}});
    return {};
  }
  auto state = parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return state.value_or(SyncState{});
}

}  // namespace veltrane::sync
