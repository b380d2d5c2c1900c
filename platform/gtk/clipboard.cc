/*
 * Copies text to and from the desktop's CLIPBOARD selection through GTK, giving an error where
 * there is no clipboard or no text.
 */
#include <gtk/gtk.h>

#include <limits>

#include "veltrane/platform/gtk.h"

namespace veltrane::platform::gtk {

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

Result<void> Clipboard::set_text(const std::string& text) {
  auto* c = clipboard();
  if (!c) return std::unexpected(Error::unsupported("буфер обмена недоступен"));
  // GTK takes the length as a gint, so a longer text is refused before the cast could wrap it.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<gint>::max()))
    return std::unexpected(Error::refused("текст для буфера обмена слишком длинный"));
  gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(c);
  return {};
}

Result<std::string> Clipboard::text() {
  auto* c = clipboard();
  if (!c) return std::unexpected(Error::unsupported("буфер обмена недоступен"));
  // GTK runs the main loop while it waits for the owner, so other events may be handled before
  // this returns.
  gchar* t = gtk_clipboard_wait_for_text(c);
  if (!t) return std::unexpected(Error::closed("в буфере обмена нет текста"));
  std::string out(t);
  g_free(t);
  return out;
}

}  // namespace veltrane::platform::gtk
