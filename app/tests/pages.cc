// veltrane-pages <Setup|Usage|Invite|Link> [lang]: writes that window's assembled page to
// standard output, with the built-in texts of the language (English by default).

#include <cstdio>
#include <string>

#include "veltrane/ui/page.h"

int main(int argc, char** argv) {
  namespace ui = veltrane::ui;
  if (argc < 2) return 2;
  const std::string name = argv[1];
  const std::string lang = argc > 2 ? argv[2] : "en";
  const std::uint16_t langid = lang == "ru" ? 0x19 : lang == "es" ? 0x0A : lang == "fr" ? 0x0C : 0x09;
  const auto texts = ui::build_texts(ui::bundle(), langid, "veltrane.example");
  for (auto k : {ui::WindowKind::Setup, ui::WindowKind::Usage, ui::WindowKind::Invite, ui::WindowKind::Link}) {
    if (ui::kind_name(k) != name) continue;
    const auto page = ui::assemble(ui::stub_page(k), texts);
    std::fwrite(page.data(), 1, page.size(), stdout);
    return 0;
  }
  return 2;
}
