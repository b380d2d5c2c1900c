#include "store_proto/util.h"

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "store_core/log.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace store_proto {

std::string ChainError::debug() const {
  store_core::DebugOut out;
  out.record("ChainError").field("message", message_).field("causes", causes_);
  return std::move(out).take();
}

// ---- white space ----

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence s[i, i+n), or U+FFFD.
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return c0 < 0x80 ? c0 : 0xFFFD;
  char32_t cp = c0 & (0x7f >> n);
  for (std::size_t j = 1; j < n; ++j) {
    const auto c = static_cast<unsigned char>(s[i + j]);
    if ((c & 0xc0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (c & 0x3f);
  }
  return cp;
}

std::size_t seq_len(unsigned char c) {
  return c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = seq_len(static_cast<unsigned char>(s[b]));
    if (b + n > s.size() || !is_unicode_space(code_point(s, b, n))) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && e - start < 4) --start;
    std::size_t n = e - start;
    if (seq_len(static_cast<unsigned char>(s[start])) != n || !is_unicode_space(code_point(s, start, n))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// ---- base64url / base32 ----

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int b32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Packs `bits`-wide symbols into bytes; refuses a length that leaves an incomplete byte with
// more symbols than padding can explain, and non-zero unused bits.
template <class Value>
std::optional<store_core::Bytes> unpack(std::string_view text, unsigned bits, Value value) {
  const std::size_t total_bits = text.size() * bits;
  const std::size_t unused = total_bits % 8;
  // An unused tail of a whole symbol or more means a character too many.
  if (unused >= bits) return std::nullopt;
  store_core::Bytes out;
  out.reserve(total_bits / 8);
  std::uint32_t acc = 0;
  unsigned have = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
      acc &= (1u << have) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(store_core::ByteSpan data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (data.size() - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<store_core::Bytes> base64url_decode(std::string_view text) { return unpack(text, 6, b64_value); }

std::optional<store_core::Bytes> base32_decode(std::string_view text) {
  // Of the lengths mod 8 only 0, 2, 4, 5 and 7 end on a byte boundary within one symbol.
  const std::size_t r = text.size() % 8;
  if (r == 1 || r == 3 || r == 6) return std::nullopt;
  return unpack(text, 5, b32_value);
}

// ---- relay URLs ----

namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

bool valid_ipv6_literal(std::string_view s) {
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    std::string_view part = s.substr(i, j - i);
    if (part.empty()) return false;
    if (part.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail: four decimal octets, last in the address.
      if (j != s.size()) return false;
      int octets = 0;
      std::size_t k = 0;
      while (k <= part.size()) {
        std::size_t e = part.find('.', k);
        if (e == std::string_view::npos) e = part.size();
        std::string_view o = part.substr(k, e - k);
        if (o.empty() || o.size() > 3 || !std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        if (std::stoi(std::string(o)) > 255) return false;
        ++octets;
        k = e + 1;
      }
      if (octets != 4) return false;
      groups += 2;
    } else {
      if (part.size() > 4 || !std::all_of(part.begin(), part.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
      ++groups;
    }
    if (j == s.size()) break;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i = j + 2;
      if (i == s.size()) break;
    } else {
      i = j + 1;
      if (i == s.size()) return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  std::size_t colon = text.find(':');
  auto scheme_ok = [&] {
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      const char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
  };
  if (!scheme_ok()) return std::unexpected("relative URL without a base");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::unexpected("invalid character in URL");
  }
  RelayUrl url;
  url.text_ = std::string(text);
  url.scheme_ = std::string(text.substr(0, colon));
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (!is_special_scheme(url.scheme_)) return url;

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("empty host");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1)))
      return std::unexpected("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("invalid IPv6 address");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::unexpected("empty host");
  if (!host.starts_with('[')) {
    for (char c : host)
      if (std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos)
        return std::unexpected("invalid domain character");
  }
  if (!port.empty()) {
    std::uint32_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected("invalid port number");
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return std::unexpected("invalid port number");
    }
    url.port_ = static_cast<std::uint16_t>(v);
  }
  url.host_ = std::string(host);
  return url;
}

// ---- clock ----

namespace {
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return util::now_ms(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

namespace util {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1000000;
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

std::optional<RelayUrl> parse_relay_url(std::string_view text) {
  auto url = RelayUrl::parse(trim_unicode_space(text));
  if (!url) {
    store_core::log::warn("store_proto::util", fmt::format("relay-URL пропущен: {}", url.error()),
                          {{"url", std::string(text)}});
    return std::nullopt;
  }
  return *url;
}

// ---- endpoint ids ----

std::expected<PeerId, ChainError> parse_endpoint_id(std::string_view text) {
  auto fail = [&](std::string cause) { return std::unexpected(ChainError(fmt::format("ключ {}", text), std::move(cause))); };
  store_core::Bytes raw;
  if (text.size() == 64) {
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("недопустимая шестнадцатеричная цифра");
    raw = *store_core::from_hex(text);
  } else {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    auto decoded = base32_decode(upper);
    if (!decoded) return fail("неверный base32");
    raw = std::move(*decoded);
  }
  if (raw.size() != 32) return fail(fmt::format("ожидается 32 байта, получено {}", raw.size()));
  auto id = *PeerId::from_span(raw);
  if (!store_core::is_ed25519_point(id.bytes)) return fail("не точка кривой Ed25519");
  return PeerId(id);
}

// ---- device key file ----

namespace {

std::string path_text(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::string os_text(int code) { return std::system_category().message(code); }

ChainError os_error(std::string message, int code) {
  ChainError e(std::move(message), os_text(code));
  e.set_os_code(code);
  return e;
}

enum class ReadOutcome { Ok, Missing, Failed };

// A key file is 32 bytes: of a longer file only its length matters, so no more than one byte
// beyond a key is kept in memory.
constexpr std::size_t kKeepBytes = 33;
void keep(store_core::Bytes& out, std::size_t& total, const std::uint8_t* data, std::size_t n) {
  total += n;
  const std::size_t room = out.size() < kKeepBytes ? kKeepBytes - out.size() : 0;
  out.insert(out.end(), data, data + std::min(room, n));
}

#ifdef _WIN32

ReadOutcome read_small_file(const std::filesystem::path& path, store_core::Bytes& out, std::size_t& total, int& err) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    err = static_cast<int>(e);
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  std::uint8_t buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      err = static_cast<int>(GetLastError());
      CloseHandle(h);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    keep(out, total, buf, n);
  }
  CloseHandle(h);
  return ReadOutcome::Ok;
}

void remove_quietly(const std::filesystem::path& p) { DeleteFileW(p.c_str()); }

// Writes the whole buffer to a new file, flushed to the disk.
int write_flushed(const std::filesystem::path& p, store_core::ByteSpan data, std::string& text) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, static_cast<DWORD>(data.size() - off), &n, nullptr)) {
      const int e = static_cast<int>(GetLastError());
      CloseHandle(h);
      return e;
    }
    if (n == 0) {
      CloseHandle(h);
      text = "failed to write whole buffer";
      return -1;
    }
    off += n;
  }
  if (!FlushFileBuffers(h)) {
    const int e = static_cast<int>(GetLastError());
    CloseHandle(h);
    return e;
  }
  CloseHandle(h);
  return 0;
}

// Moves tmp to path unless path exists; `exists` tells that case apart.
int publish_no_replace(const std::filesystem::path& tmp, const std::filesystem::path& path, bool& exists) {
  if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD e = GetLastError();
  exists = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
  return static_cast<int>(e);
}

unsigned long process_id() { return GetCurrentProcessId(); }

#else

ReadOutcome read_small_file(const std::filesystem::path& path, store_core::Bytes& out, std::size_t& total, int& err) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    keep(out, total, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

int write_flushed(const std::filesystem::path& p, store_core::ByteSpan data, std::string& text) {
  int fd;
  do fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) {
      ::close(fd);
      text = "failed to write whole buffer";
      return -1;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

int publish_no_replace(const std::filesystem::path& tmp, const std::filesystem::path& path, bool& exists) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) {
    exists = true;
    return EEXIST;
  }
  // Some file systems lack the flag; a hard link refuses an existing target as well.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    exists = errno == EEXIST;
    return errno;
  }
  ::unlink(tmp.c_str());
  return 0;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

#endif

// The folder entry of a new key only survives a crash once the folder itself is flushed.
void flush_folder(const std::filesystem::path& dir) {
#ifndef _WIN32
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#else
  (void)dir;
#endif
}

using KeyResult = std::expected<store_core::crypto::SigningKey, ChainError>;

// Reads a present key file; nullopt when it is missing.
std::optional<KeyResult> read_key(const std::filesystem::path& path) {
  store_core::Bytes data;
  std::size_t total = 0;
  int err = 0;
  switch (read_small_file(path, data, total, err)) {
    case ReadOutcome::Missing: return std::nullopt;
    case ReadOutcome::Failed: return KeyResult(std::unexpected(os_error(fmt::format("чтение ключа {}", path_text(path)), err)));
    case ReadOutcome::Ok: break;
  }
  if (total != 32) {
    const std::size_t n = total;
    store_core::secure_zero(data.data(), data.size());
    return KeyResult(std::unexpected(ChainError(fmt::format("ключ {}: ожидается 32 байта, в файле {}", path_text(path), n))));
  }
  store_core::crypto::Key seed;
  std::copy(data.begin(), data.end(), seed.begin());
  store_core::secure_zero(data.data(), data.size());
  auto key = store_core::crypto::SigningKey::from_seed(seed);
  store_core::secure_zero(seed);
  return KeyResult(std::move(key));
}

}  // namespace

std::expected<store_core::crypto::SigningKey, ChainError> create_key_file(const std::filesystem::path& path,
                                                                          const store_core::crypto::Key& seed) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      ChainError e(ec.message());
      e.set_os_code(ec.value());
      return std::unexpected(e);
    }
  }
  const std::string shown = fmt::format("запись ключа {}", path_text(path));
  if (!path.has_filename()) return std::unexpected(ChainError(shown, "у пути ключа нет имени файла"));

  auto tmp = path;
  tmp += fmt::format(".tmp{}", process_id());
  remove_quietly(tmp);

  std::string text;
  int err = write_flushed(tmp, seed, text);
  bool exists = false;
  if (err == 0) err = publish_no_replace(tmp, path, exists);
  if (err != 0) {
    remove_quietly(tmp);
    if (exists) {
      // Another process created the key meanwhile: that one is the device's key.
      if (auto other = read_key(path)) return std::move(*other);
    }
    if (err == -1) return std::unexpected(ChainError(shown, text));
    return std::unexpected(os_error(shown, err));
  }
  flush_folder(parent);
  return store_core::crypto::SigningKey::from_seed(seed);
}

std::expected<store_core::crypto::SigningKey, ChainError> load_or_create_key(const std::filesystem::path& path) {
  if (auto existing = read_key(path)) return std::move(*existing);
  auto seed = store_core::crypto::random_array<32>();
  auto key = create_key_file(path, seed);
  store_core::secure_zero(seed);
  return key;
}

}  // namespace util

}  // namespace store_proto
