/*
 * Saves what a share link points to on a worker and shows progress, the saved names or the
 * failure. state_ is one of Working, Saved or Failed: start_save enters Working, on_result
 * replaces it, and state() turns the current one into JSON for the page. The window keeps the
 * session and the link so that a retry can start the same job again. After a save, reveal shows
 * the first file in the sync folder, or just the folder.
 */
#include "veltrane/ui/link.h"

#include "store_core/log.h"
#include "veltrane/store.h"
#include "veltrane/sync/names.h"

namespace veltrane::ui::link {

namespace log = store_core::log;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Button ids double as command names. Close and reveal both carry data-default, and the shared
// Enter handler takes the first visible match in document order, which is close; so the script
// strips the attribute from close once the state is saved, and Enter then means reveal.
constexpr std::string_view kPage = R"(<style>
#link h2{font-size:18px;line-height:24px}
</style>
<main id="link" style="min-height:170px">
<div id="working-title" class="row"><div class="spinner small"></div><h2 data-t="link.saving"></h2></div>
<h2 id="title" class="hidden"></h2>
<p id="body" class="muted clamp3"></p>
<div class="grow"></div>
<div class="row"><button id="retry" class="hidden" data-t="link.retry"></button><div class="grow"></div><button id="close" data-default data-t="close"></button><button id="reveal" class="primary hidden" data-default data-t="link.show"></button></div>
</main>
<script>
(function () {
  app.fillTexts();
  ["close", "retry", "reveal"].forEach(function (id) {
    $(id).addEventListener("click", function () { app.post(id); });
  });
  function text(v) { return typeof v === "string" ? v : ""; }
  app.render = function (s) {
    s = s || {};
    var working = s.state === "working";
    show($("working-title"), working);
    setText("title", working ? "" : s.title);
    $("body").textContent = working ? (window.T["link.saving.body"] || "") : text(s.body);
    show($("retry"), s.state === "failed");
    show($("reveal"), s.state === "saved");
    if (s.state === "saved") $("close").removeAttribute("data-default");
    else $("close").setAttribute("data-default", "");
  };
})();
</script>)";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Whether `path` lies inside `root`, judged on the lexical forms.
bool inside(const fs::path& root, const fs::path& path) {
  // With root C:\S, C:\S\a.txt gives "a.txt" and passes, C:\S\..\x gives "..\x" and fails, and the
  // root itself gives "." and fails. A path on another drive has no relative form, so the result
  // is empty and fails too. Links on disk are not resolved.
  const auto r = root.lexically_normal(), p = path.lexically_normal();
  auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != "." && !rel.is_absolute();
}

}  // namespace

const PageSpec& page() {
  static const PageSpec spec{kPage, {"link.saving", "link.saving.body", "link.retry", "link.show", "close"}, 420, 170,
                             false};
  return spec;
}

Outcome save(const store_ffi::Session& session, const std::string& link, const Calls& calls,
             const WorkerSettings& workers) {
  return retry_while_busy([&] { return calls.save(session, link); }, workers);
}

LinkWindow::LinkWindow(PageWindow& page, Deps deps, store_ffi::Session session, std::string link)
    : page_(page), deps_(std::move(deps)), session_(std::move(session)), link_(std::move(link)) {
  start_save();
}

// Session and link are copied into the job, not moved, because a later retry reads the members
// again.
void LinkWindow::start_save() {
  state_ = Working{};
  render();
  // Copies: the worker may outlive the window and the App.
  auto job = [session = session_, link = link_, calls = deps_.calls, workers = deps_.workers] {
    return link::save(session, link, calls, workers);
  };
  spawn_worker(deps_.post, std::string(worker::kSaveLink), [](Outcome o) { return o; }, std::move(job), deps_.workers);
}

json LinkWindow::state() const {
  json s = json::object();
  if (std::holds_alternative<Working>(state_)) {
    s["state"] = "working";
  } else if (auto* saved = std::get_if<Saved>(&state_)) {
    s["state"] = "saved";
    const std::string count[] = {std::to_string(saved->names.size())};
    // One name takes the singular text; any other count, zero included, goes into link.saved.n as
    // its argument.
    s["title"] = saved->names.size() == 1 ? deps_.texts.text("link.saved") : deps_.texts.text_fmt("link.saved.n", count);
    s["body"] = joined(saved->names);
  } else {
    s["state"] = "failed";
    s["title"] = deps_.texts.text("link.failed");
    s["body"] = std::get<Failed>(state_).message;
  }
  return s;
}

void LinkWindow::render() { page_.send_state(state()); }

bool LinkWindow::on_command(const Command& command) {
  if (command.cmd == "close") return true;
  if (command.cmd == "retry") {
    // Honoured only after a failure. start_save switches to Working at once, so a second retry
    // posted in quick succession starts no second worker.
    if (std::holds_alternative<Failed>(state_)) start_save();
    return false;
  }
  if (command.cmd == "reveal") {
    reveal();
    // Returns the same value as close, whether a file or only the folder was shown.
    return true;
  }
  log::warn(kTarget, "ссылка: неизвестная команда " + command.cmd);
  return false;
}

// Each case that does not end in the early return falls through to opening the folder: no finished
// save, an empty name list, a name that is not usable, or a path outside the root.
void LinkWindow::reveal() {
  const auto root = system::sync_root_dir(deps_.host);
  if (auto* saved = std::get_if<Saved>(&state_); saved && !saved->names.empty()) {
    // A name comes from another user's share: only one that can be a file name in the folder
    // is joined to it and handed to the shell.
    const auto& name = saved->names.front();
    if (sync::names::usable(name)) {
      // Joining an absolute path with / replaces the root instead of extending it, which is why
      // the result is checked again by inside().
      const auto path = root / system::path_of(name);
      if (inside(root, path)) return system::reveal_in_explorer(path, deps_.host);
    }
  }
  system::open_folder(root, deps_.host);
}

void LinkWindow::on_result(Outcome outcome) {
  if (outcome) {
    log::info(kTarget, "ссылка сохранена", {{"files", outcome->size()}});
    state_ = Saved{std::move(*outcome)};
  } else {
    // The kind only: a message can carry the link.
    log::error(kTarget, "сохранение ссылки: " + store::kind_name(outcome.error()));
    // A share the control plane refuses is a dead link, like one that does not parse.
    const auto kind = outcome.error().kind();
    // Failed stores the finished text, not the error, so state() can pass it on without knowing
    // the kind.
    state_ = Failed{deps_.texts.text(kind == store_ffi::SessionError::Kind::NotFound ? op_key(ErrorKind::InvalidArgument)
                                                                                     : op_key(kind))};
  }
  render();
  page_.focus();
}

}  // namespace veltrane::ui::link
