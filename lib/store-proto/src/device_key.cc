/*
 * Loads the device's secret key from a 32-byte file, or creates that file on first use.
 * load_or_create_key tries read_key first and generates a seed only when the file is missing.
 * create_key_file then writes a temporary file, flushes it, moves it into place without replacing
 * anything and flushes the folder, so a crash can't leave a half-written key under the final name.
 * The Windows and POSIX branches offer the same small set of helpers, and the code after them is
 * shared. Buffers that held a seed are wiped after use.
 */
#include "device_key.h"

#include "store_proto/util.h"

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "store_proto/lib.h"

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

namespace store_proto::util {

namespace {

// Gives UTF-8 on each platform; path::string() on Windows would go through the narrow code page.
// The cast is needed because u8string() holds char8_t.
std::string path_text(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::string os_text(int code) { return std::system_category().message(code); }

// Keeps both the system's text as the cause and the numeric code, so a caller can test the code
// without parsing the message.
ChainError os_error(std::string message, int code) {
  ChainError e(std::move(message), os_text(code));
  e.set_os_code(code);
  return e;
}

// Missing is kept apart from Failed because only a missing file may lead to a new key; a file that
// exists but can't be read must be reported.
enum class ReadOutcome { Ok, Missing, Failed };

// A key file is 32 bytes: of a longer file only its length matters, so no more than one byte
// beyond a key is kept in memory.
constexpr std::size_t kKeepBytes = 33;
// Counts every byte in total but stores only up to the limit. A 5000-byte file read as 4096 + 904
// leaves 33 bytes in out and 5000 in total.
void keep(store_core::Bytes& out, std::size_t& total, const std::uint8_t* data, std::size_t n) {
  total += n;
  const std::size_t room = out.size() < kKeepBytes ? kKeepBytes - out.size() : 0;
  out.insert(out.end(), data, data + std::min(room, n));
}

#ifdef _WIN32

ReadOutcome read_small_file(const std::filesystem::path& path, store_core::Bytes& out, std::size_t& total, int& err) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Fetched at once, before another API call can overwrite the thread's last error. A missing
    // folder counts as a missing file, since create_key_file makes the folders.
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
    // A successful read of zero bytes is the end of the file.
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
      // -1 marks a failure with no system error code behind it; its wording travels in text.
      text = "failed to write whole buffer";
      return -1;
    }
    off += n;
  }
  // The data has to reach the disk before the file gets its final name, otherwise a crash could
  // leave the key's name on incomplete content.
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
  // MOVEFILE_REPLACE_EXISTING is left out on purpose: without it the move fails when the target
  // exists, so a present key is never overwritten.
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
    // Only ENOENT means there is no key yet; a permission error, for instance, is Failed and stops
    // key creation.
    return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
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

// POSIX counterpart with the same contract: 0 on success, -1 with text set, otherwise an errno
// value.
int write_flushed(const std::filesystem::path& p, store_core::ByteSpan data, std::string& text) {
  int fd;
  // Mode 0600 limits the secret to its owner. It applies only when open creates the file, which is
  // why create_key_file removes a leftover temporary file first.
  do fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) {
      ::close(fd);
      text = "failed to write whole buffer";
      return -1;
    }
    // A write may take only part of the buffer, so the loop resumes at the new offset.
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  // close can still report a write error, so its result counts as part of the write.
  if (::close(fd) != 0) return errno;
  return 0;
}

int publish_no_replace(const std::filesystem::path& tmp, const std::filesystem::path& path, bool& exists) {
#ifdef RENAME_NOREPLACE
  // Checks for the target and renames in one atomic step, so two processes can't both succeed.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) {
    exists = true;
    return EEXIST;
  }
  // Some file systems lack the flag; a hard link refuses an existing target as well.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // link fails with EEXIST when the target is present. On success the file has two names until the
  // temporary one is unlinked.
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
  // A bare file name has an empty parent path, which stands for the current folder.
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
  // Tests total, not data.size(), because data stops at 33 bytes: a 40-byte file is reported as
  // 40. The bytes are wiped in this case too, as they may be part of a key.
  if (total != 32) {
    const std::size_t n = total;
    store_core::secure_zero(data.data(), data.size());
    return KeyResult(std::unexpected(ChainError(fmt::format("ключ {}: ожидается 32 байта, в файле {}", path_text(path), n))));
  }
  store_core::crypto::Key seed;
  // Fits the seed exactly: with total equal to 32, data holds 32 bytes.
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
  // The suffix is appended to the file name, so key becomes key.tmp1234 for process 1234. Staying
  // in the same folder keeps the move within one file system, and the process id keeps concurrent
  // processes off each other's file.
  tmp += fmt::format(".tmp{}", process_id());
  remove_quietly(tmp);

  std::string text;
  int err = write_flushed(tmp, seed, text);
  bool exists = false;
  if (err == 0) err = publish_no_replace(tmp, path, exists);
  if (err != 0) {
    // By now the temporary file is useless whatever failed, so the secret in it is removed before
    // the error is sorted out.
    remove_quietly(tmp);
    if (exists) {
      // Another process created the key meanwhile: that one is the device's key.
      if (auto other = read_key(path)) return std::move(*other);
    }
    if (err == -1) return std::unexpected(ChainError(shown, text));
    return std::unexpected(os_error(shown, err));
  }
  // Comes after the move, since it is the new name in the folder that has to be made durable.
  flush_folder(parent);
  return store_core::crypto::SigningKey::from_seed(seed);
}

std::expected<store_core::crypto::SigningKey, ChainError> load_or_create_key(const std::filesystem::path& path) {
  // Returns the key and a read error alike; only nullopt goes on to creation. A file of the wrong
  // length is therefore reported, never replaced.
  if (auto existing = read_key(path)) return std::move(*existing);
  auto seed = store_core::crypto::random_array<32>();
  auto key = create_key_file(path, seed);
  store_core::secure_zero(seed);
  // Not necessarily the key of the seed generated above: if another process published first, this
  // is the key from its file.
  return key;
}

}  // namespace store_proto::util

namespace store_proto::lib {

store_core::crypto::SigningKey copy_secret_key(const store_core::crypto::SigningKey& key) {
  // The seed is copied into a buffer that is wiped again; the expanded secret is recomputed.
  store_core::crypto::Key seed = key.seed();
  auto copy = store_core::crypto::SigningKey::from_seed(seed);
  store_core::secure_zero(seed);
  return copy;
}

}  // namespace store_proto::lib
