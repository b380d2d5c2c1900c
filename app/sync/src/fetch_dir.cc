/*
 * Looks after the folder that holds temporary files of fetches. own_fetch_dir() makes sure a real
 * folder owned by us stands at the path, moving anything else aside, and clear_fetch_dir() relies
 * on it before deleting leftovers whose names fit the temporary pattern.
 */
#include "veltrane/sync/fetch_dir.h"

#include <algorithm>

#include <fmt/format.h>

#include "store_core/log.h"
#include "veltrane/sync/renames.h"
#include "veltrane/system.h"

namespace veltrane::sync::filter {

namespace fs = std::filesystem;
namespace log = store_core::log;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_missing(const platform::Error& e) {
  return e.kind() == platform::Error::Kind::System &&
         (e.code() == platform::win32_error::FILE_NOT_FOUND || e.code() == platform::win32_error::PATH_NOT_FOUND);
}

}  // namespace

// Splits from the right: "abc.12.3" gives the digits "3" and "12" and leaves "abc" to be checked
// as an item id. An id containing dots therefore still works.
bool is_fetch_temp_name(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || !all_digits(name.substr(last + 1))) return false;
  auto rest = name.substr(0, last);
  auto middle = rest.rfind('.');
  if (middle == std::string_view::npos || !all_digits(rest.substr(middle + 1))) return false;
  return is_item_id_text(rest.substr(0, middle));
}

platform::Result<void> own_fetch_dir(platform::Files& files, const fs::path& fetch_dir) {
  auto attributes = files.attributes(fetch_dir, platform::Follow::NoLinks);
  if (attributes) {
    auto mine = files.owned(fetch_dir);
    // A failed ownership query counts as not ours.
    if (attributes->is_real_directory() && mine && *mine) return {};
    // Users move profile folders by links: following one here would write to, and clear, the
    // user's own folder.
    for (int n = 1; n <= 100; ++n) {
      auto aside = fetch_dir;
      aside += fmt::format(".aside-{}", n);
      auto moved = files.rename(fetch_dir, aside);
      if (moved) {
        log::warn(kTarget, "на месте своей папки чужое: отодвинуто",
                  {{"path", fetch_dir.string()}, {"to", aside.string()}});
        break;
      }
      // Only a taken name leads to the next number; another error ends the attempt.
      if (moved.error().code() != platform::win32_error::ALREADY_EXISTS)
        return std::unexpected(platform::Error::refused("папка не своя и не отодвинута: " + moved.error().display()));
    }
  } else if (!is_missing(attributes.error())) {
    return std::unexpected(attributes.error());
  }
  std::error_code ec;
  fs::create_directories(fetch_dir.parent_path(), ec);
  // An existing folder makes create_directory return false with no error, hence the test of ec. A
  // parent that could not be made shows up here as well.
  if (!fs::create_directory(fetch_dir, ec) && ec)
    return std::unexpected(platform::Error::system(ec.value(), "папка не создана"));
  // Checked again after creation, because something else may have taken the path in the meantime.
  auto made = files.attributes(fetch_dir, platform::Follow::NoLinks);
  auto mine = files.owned(fetch_dir);
  if (!made || !made->is_real_directory() || !mine || !*mine)
    return std::unexpected(platform::Error::refused("папка не своя: " + fetch_dir.string()));
  return {};
}

// Files with other names are left alone, and one that cannot be removed is skipped without a
// report.
void clear_fetch_dir(platform::Files& files, const fs::path& fetch_dir) {
  // A missing folder is left to the first fetch.
  if (auto there = files.attributes(fetch_dir, platform::Follow::NoLinks); !there && is_missing(there.error())) return;
  if (!own_fetch_dir(files, fetch_dir)) return;
  auto entries = files.list(fetch_dir);
  if (!entries) return;
  for (const auto& entry : *entries)
    if (is_fetch_temp_name(entry.name)) (void)files.remove(fetch_dir / system::path_of(entry.name));
}
}  // namespace veltrane::sync::filter
