/*
 * Opens a file, a folder or a web address in the desktop's default program. Whatever is asked for
 * first becomes a URI, which GIO then matches to an application; failures at either stage come
 * back with GLib's message attached.
 */
#include <gio/gio.h>

#include <filesystem>

#include "veltrane/platform/gtk.h"

namespace veltrane::platform::gtk {

namespace {

constexpr std::string_view kSelect = "/select,\"";

bool is_address(const std::string& s) {
  const auto colon = s.find("://");
  return colon != std::string::npos && colon > 1;
}

}  // namespace

Result<void> Shell::launch(const std::string& file, const std::optional<std::string>& parameters) {
  std::string uri;
  // For example, /select,"/home/u/a.txt" yields /home/u/a.txt, and its parent /home/u is opened.
  if (parameters && parameters->starts_with(kSelect) && parameters->ends_with("\"")) {
    // Explorer's selection: the desktop has no common way to select, so the folder opens.
    const std::filesystem::path selected(parameters->substr(kSelect.size(), parameters->size() - kSelect.size() - 1));
    const auto folder = selected.parent_path();
    GError* e = nullptr;
    char* u = g_filename_to_uri(folder.c_str(), nullptr, &e);
    if (!u) {
      std::string text = e ? e->message : "";
      if (e) g_error_free(e);
      return std::unexpected(Error(Error::Kind::System, 2, "адрес папки не построен: " + text));
    }
    uri = u;
    g_free(u);
  } else if (is_address(file)) {
    uri = file;
  } else {
    GError* e = nullptr;
    // GLib builds a URI from an absolute path only; a relative one ends in the error below.
    char* u = g_filename_to_uri(file.c_str(), nullptr, &e);
    if (!u) {
      std::string text = e ? e->message : "";
      if (e) g_error_free(e);
      return std::unexpected(Error(Error::Kind::System, 2, "адрес файла не построен: " + text));
    }
    uri = u;
    g_free(u);
  }
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
    std::string text = e ? e->message : "";
    if (e) g_error_free(e);
    return std::unexpected(Error(Error::Kind::System, 1155, "программа не запущена: " + text));
  }
  return {};
}

}  // namespace veltrane::platform::gtk
