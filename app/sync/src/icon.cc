/*
 * Gives a folder its own icon in the Windows shell. set_folder_icon first has icon_file store the
 * icon in the application's data folder, because the returned path goes into the desktop.ini text.
 * It then writes that desktop.ini into the folder, sets the attributes the shell looks for and
 * announces the change. Both files are compared with what is on disk first, so a repeated call
 * with nothing changed rewrites neither.
 */
#include "veltrane/sync/icon.h"

#include <algorithm>
#include <cstdio>

#include "store_core/log.h"
#include "veltrane/platform/constants.h"

namespace veltrane::sync::icon {

namespace fs = std::filesystem;
namespace log = store_core::log;
namespace attr = platform::attr;
namespace shcne = platform::shcne;

namespace {

// UTF-16 units of UTF-8 text; a malformed byte becomes U+FFFD.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i]);
    // n counts the continuation bytes; 4 marks a byte that cannot start a sequence. For D1 8F, n
    // is 1 and cp starts as 0x11, then becomes (0x11 << 6) | 0x0F = 0x44F.
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    char32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = n < 4 && i + n < s.size();
    for (std::size_t k = 1; ok && k <= n; ++k) {
      auto d = static_cast<std::uint8_t>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Overlong forms fail the kMin test: C0 80 decodes to 0, below 0x80. With n of 4, ok is
    // already false, so kMin is not read past its end.
    if (!ok || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += u'\uFFFD';
      // Advances by one byte only, so a valid character right after the bad byte is still decoded.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F4C1 less 0x10000 is 0xF4C1, which gives D83D and DCC1.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n + 1;
  }
  return out;
}

}  // namespace

std::uint32_t fnv1a(std::span<const std::uint8_t> data) {
  std::uint32_t h = 0x811C9DC5u;
  // The multiplication wraps modulo 2^32 by design; empty data returns the start value.
  for (auto b : data) h = (h ^ b) * 0x01000193u;
  return h;
}

std::string file_name(std::span<const std::uint8_t> icon) {
  // The name takes 19 characters and a terminator, so 24 bytes are enough.
  char buf[24];
  std::snprintf(buf, sizeof buf, "folder-%08x.ico", static_cast<unsigned>(fnv1a(icon)));
  return buf;
}

platform::Result<fs::path> icon_file(const Host& h) {
  auto icon = bytes();
  auto dir = system::app_data_dir(h.system);
  auto name = file_name(icon);
  auto path = dir / name;
  auto existing = h.disk.read(path);
  // An unreadable file is treated like a different one and written again. The four-iterator form
  // of equal also tells apart contents of different length.
  if (!existing || !std::equal(existing->begin(), existing->end(), icon.begin(), icon.end())) {
    if (auto r = h.disk.create_folders(dir); !r) return std::unexpected(r.error());
    if (auto r = h.disk.write(path, icon); !r) return std::unexpected(r.error());
    h.system.shell.notify_change(shcne::ASSOCCHANGED, shcne::F_IDLIST, {});
  }
  // Icons of earlier builds; the comparison is case-sensitive, as the names were made.
  if (auto entries = h.system.files.list(dir))
    for (auto& e : *entries)
      if (e.name.size() >= 6 && e.name.starts_with("folder") && e.name.ends_with(".ico") && e.name != name)
        (void)h.system.files.remove(dir / system::path_of(e.name));
  return path;
}

std::vector<std::uint8_t> desktop_ini(const fs::path& icon) {
  auto text = utf16("[.ShellClassInfo]\r\nIconResource=" + system::text_of(icon) + ",0\r\n");
  // The byte order mark of UTF-16LE; the loop then puts the low byte first, so '[' becomes 5B 00.
  std::vector<std::uint8_t> out{0xFF, 0xFE};
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

void set_attributes(platform::Files& files, const fs::path& path, std::uint32_t add, std::uint32_t remove) {
  auto a = files.attributes(path, platform::Follow::NoLinks);
  // A path that does not exist is left alone, which lets set_folder_icon call this before
  // desktop.ini has been made.
  if (!a) return;
  // Only the settable bits are ours to change; DIRECTORY and NORMAL describe the file.
  std::uint32_t old = a->attributes & attr::SETTABLE;
  // A bit in both add and remove ends up cleared, since the removal comes last.
  std::uint32_t now = ((old | add) & ~remove) & attr::SETTABLE;
  if (now != old) (void)files.set_attributes(path, now);
}

void set_folder_icon(const Host& h, const fs::path& folder) {
  auto icon = icon_file(h);
  if (!icon) {
    log::warn(kTarget, "значок папки не задан: " + icon.error().display());
    return;
  }
  auto content = desktop_ini(*icon);
  auto ini = folder / system::path_of(kIni);
  auto existing = h.disk.read(ini);
  if (!existing || *existing != content) {
    // Windows can refuse to overwrite a hidden or system file, so these attributes come off before
    // the write and go back on below.
    set_attributes(h.system.files, ini, 0, attr::HIDDEN | attr::SYSTEM);
    if (auto r = h.disk.write(ini, content); !r) {
      log::warn(kTarget, "значок папки не задан: " + r.error().display());
      return;
    }
  }
  set_attributes(h.system.files, ini, attr::HIDDEN | attr::SYSTEM, 0);
  // On a folder this does not stop writes inside it; it tells Explorer to read the desktop.ini
  // there.
  set_attributes(h.system.files, folder, attr::READONLY, 0);
  h.system.shell.notify_change(shcne::UPDATEITEM, shcne::F_PATHW, system::text_of(folder));
}

}  // namespace veltrane::sync::icon
