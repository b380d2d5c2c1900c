/*
 * Shows how much storage an account uses and lets the user revoke shared links. UsageWindow starts
 * its calls on worker threads; each job returns an Event, on_result() stores its outcome in the
 * members, and render() sends the whole state to the embedded page as JSON. Button clicks come
 * back through on_command(). The time of the last live answer travels by a small file: the worker
 * writes it before handing over the result, and fetched() reads it when an answer is offline. The
 * flags loading_ and revoking_ keep a second call of the same kind from starting while one runs.
 */
#include "veltrane/ui/usage.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "store_core/log.h"
#include "unicode.h"
#include "veltrane/platform/environment.h"
#include "veltrane/platform/files.h"
#include "veltrane/store.h"

namespace veltrane::ui::usage {

namespace log = store_core::log;
using nlohmann::json;

namespace {

// The two bars lie on top of each other, both from the left edge, and the live one is later in the
// markup, so it paints over the pending one. The pending bar therefore gets the full used
// fraction: with fraction 0.6 and liveFraction 0.45, the part that shows as pending is the
// remaining 0.15. The script must cope with missing fields, since state() leaves the figures out
// until the first answer; comparisons with true and text() turn a missing value into a hidden or
// empty element.
constexpr std::string_view kPage = R"(<style>
.bar{position:relative}
.bar>.pending,.bar>.live{position:absolute;left:0;top:0;bottom:0}
#usage-head{gap:12px}
#usage-head>div{display:flex;flex-direction:column;gap:2px}
#usage-head h2{font-size:18px;line-height:24px}
#limited{display:flex;flex-direction:column;gap:6px}
#legend{display:flex;flex-direction:column;gap:4px}
#shared-row{gap:12px}
</style>
<main style="min-height:290px">
<div id="usage-head" class="row">{{logo-small}}<div><h2 data-t="usage.title"></h2><p id="offline" class="muted small hidden"></p></div></div>
<div id="loading" class="row hidden"><div class="spinner small"></div><span class="muted" data-t="loading"></span></div>
<p id="error" class="error hidden"></p>
<div id="limited" class="hidden">
<div class="bar"><div id="bar-pending" class="pending"></div><div id="bar-live" class="live"></div></div>
<div class="row between nums"><span id="used"></span><span id="free"></span></div>
</div>
<p id="plain" class="hidden"></p>
<div id="legend" class="hidden">
<div class="row"><span id="dot-live" class="dot live"></span><span id="legend-live"></span></div>
<div id="legend-pending-row" class="row hidden"><span class="dot pending"></span><span id="legend-pending"></span></div>
</div>
<p id="files" class="muted hidden"></p>
<div id="shared-row" class="row top between hidden"><p id="shared"></p><button id="revoke" data-t="usage.revoke"></button></div>
<p id="revoke-error" class="error small hidden"></p>
<p id="freeing" class="muted small hidden"></p>
<p id="warning" class="error hidden"></p>
<div class="grow"></div>
<div class="row end"><button id="close" data-t="close"></button><button id="plan" class="primary" data-default data-t="usage.change_plan"></button></div>
</main>
<script>
(function () {
  app.fillTexts();
  ["close", "plan", "revoke"].forEach(function (id) {
    $(id).addEventListener("click", function () { app.post(id); });
  });
  function text(v) { return typeof v === "string" ? v : ""; }
  function percent(v) { return (Math.max(0, Number(v) || 0) * 100).toFixed(2) + "%"; }
  function when(ms) {
    return new Date(ms).toLocaleString(window.LANG, { dateStyle: "medium", timeStyle: "short" });
  }
  app.render = function (s) {
    s = s || {};
    show($("loading"), s.loading === true);
    setText("error", s.error);
    var offline = "";
    if (typeof s.offlineAt === "number") offline = fmt(window.T["usage.offline_at"], when(s.offlineAt));
    else if (s.offline === true) offline = window.T["usage.offline"];
    setText("offline", offline);
    show($("limited"), s.limited === true);
    // The legend's dot stands for the live part, so it takes the same colour; without a bar it
    // keeps the accent.
    var full = s.limited === true && Number(s.fraction) > 0.95;
    $("dot-live").classList.toggle("full", full);
    if (s.limited === true) {
      $("bar-pending").style.width = percent(s.fraction);
      $("bar-live").style.width = percent(s.liveFraction);
      $("bar-live").classList.toggle("full", full);
      $("used").textContent = text(s.usedOf);
      $("free").textContent = text(s.free);
    }
    setText("plain", s.plain);
    var live = text(s.live), pending = text(s.pending);
    show($("legend"), live !== "");
    $("legend-live").textContent = live;
    $("legend-pending").textContent = pending;
    show($("legend-pending-row"), live !== "" && pending !== "");
    setText("files", s.filesLine);
    var shared = text(s.shared);
    show($("shared-row"), shared !== "");
    $("shared").textContent = shared;
    $("revoke").disabled = s.revoking === true;
    setText("revoke-error", s.revokeError);
    setText("freeing", s.freeing);
    setText("warning", s.warning);
  };
})();
</script>)";

// A quota of this value counts as no limit: figures() shows a plain line instead of a bar.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// A clock set before 1970 gives a negative count, which becomes 0 here; a bare cast would wrap it
// to a huge time.
std::uint64_t now_ms(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Reader and writer both take the path from here, so they cannot drift apart.
std::filesystem::path usage_at_path(const system::Host& host) {
  return system::app_data_dir(host) / system::path_of(kUsageAt);
}

platform::Result<void> write_usage_at(const system::Host& host, std::uint64_t ms) {
  // Truncation matters because the new text replaces the old from offset 0: a shorter number over
  // a longer one would otherwise keep the old tail digits.
  auto file = host.files.open(usage_at_path(host), platform::Access::CreateTruncate);
  if (!file) return std::unexpected(file.error());
  const auto text = std::to_string(ms);
  return (*file)->write(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// None when the file is missing, not UTF-8, or not a number.
std::optional<std::uint64_t> read_usage_at(const system::Host& host) {
  auto file = host.files.open(usage_at_path(host), platform::Access::Read);
  if (!file) return std::nullopt;
  std::string text;
  std::uint8_t buf[256];
  // Each read continues where the last one ended, so short reads are fine; a read of zero bytes is
  // the end of the file.
  for (std::int64_t at = 0;;) {
    auto n = (*file)->read(at, buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
    at += static_cast<std::int64_t>(*n);
    // The check comes after the append, so at most 4096 + 256 bytes are ever held.
    if (text.size() > 4096) return std::nullopt;  // never written this long
  }
  if (!platform::valid_utf8(text)) return std::nullopt;
  return parse_usage_at(text);
}

std::string size(const Texts& texts, std::uint64_t bytes) { return texts.format_size(bytes); }

std::string with_size(const Texts& texts, std::string_view key, std::uint64_t bytes) {
  const std::string args[] = {size(texts, bytes)};
  return texts.text_fmt(key, args);
}

// Both branches are json because the conditional needs one common type for a string and nullptr.
json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

}  // namespace

// Only the keys the page looks up itself are listed. The other usage.* texts are formatted in
// figures() and reach the page as finished strings in the state.
const PageSpec& page() {
  static const PageSpec spec{kPage,
                             {"usage.title", "usage.offline_at", "usage.offline", "usage.revoke", "usage.change_plan",
                              "loading", "close"},
                             440,
                             290,
                             false};
  return spec;
}

// Runs on a worker thread and touches no window state, so it needs only its arguments. A failed
// call leaves the stored time as it was, and so does an offline answer, which must not pass for a
// fresh one.
Event fetch(const store_ffi::Session& session, const Calls& calls, const WorkerSettings& workers,
            const system::Host& host) {
  auto outcome = retry_while_busy([&] { return calls.usage(session); }, workers);
  // Written whether or not a window is left to take the answer: the next offline one needs it.
  if (outcome && !outcome->offline) {
    // A failed write is only logged: the figures are still good and go to the window.
    if (auto w = write_usage_at(host, now_ms(calls.now())); !w)
      log::debug(kTarget, "отметка квоты не записана: " + w.error().display());
  }
  return Fetched{std::move(outcome)};
}

// Success and failure both travel inside Revoked, so the window gets an answer either way and can
// clear revoking_.
Event revoke(const store_ffi::Session& session, const Calls& calls, const WorkerSettings& workers) {
  return Revoked{retry_while_busy([&] { return calls.revoke(session); }, workers)};
}

// Reads a whole unsigned decimal number: "+12" gives 12, while "-5", "12ms", "++5" and a number
// beyond 64 bits give none.
std::optional<std::uint64_t> parse_usage_at(std::string_view text) {
  auto t = unicode::trim(text);
  std::string_view digits = t;
  // std::from_chars takes no plus sign, so one is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check refuses trailing characters, which from_chars would otherwise leave unread and
  // still report success.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Example: with used 600, files 450 and a quota of 1000, pending is 150, fraction 0.6,
// liveFraction 0.45 and the free text says 400. Every key is set on each path, with null, zero or
// an empty text where there is nothing to show.
void figures(json& s, const store_ffi::UsageSnapshot& u, const Texts& texts) {
  // The current files count only when the figures do not lag behind.
  const bool known = !u.stale && u.files.has_value();
  const std::uint64_t live = known ? *u.files : 0;
  // The values are unsigned, so the comparison must come first: used 100 with live 120 gives 0
  // instead of wrapping.
  const std::uint64_t pending = known && u.used >= live ? u.used - live : 0;
  // A missing quota and a quota of zero are treated alike, as an unknown limit; this also keeps
  // zero out of the divisions below.
  const auto limit = u.quota.value_or(0);
  if (limit != 0 && limit != kUnlimited) {
    // Going over the quota stops at a full bar: 1200 of 1000 gives 1.0, and the free space below
    // becomes 0.
    const double fraction = std::min(static_cast<double>(u.used) / static_cast<double>(limit), 1.0);
    s["limited"] = true;
    s["fraction"] = fraction;
    // Without a trusted file count the live bar takes the whole used fraction and covers the
    // pending one, so no pending part shows.
    s["liveFraction"] = known ? std::min(static_cast<double>(live) / static_cast<double>(limit), fraction) : fraction;
    const std::string of[] = {size(texts, u.used), size(texts, limit)};
    s["usedOf"] = texts.text_fmt("usage.used_of", of);
    s["free"] = with_size(texts, "usage.free", limit >= u.used ? limit - u.used : 0);
    s["plain"] = nullptr;
  } else {
    s["limited"] = false;
    s["fraction"] = 0;
    s["liveFraction"] = 0;
    s["usedOf"] = "";
    s["free"] = "";
    s["plain"] = with_size(texts, limit == kUnlimited ? "usage.unlimited" : "usage.unknown_limit", u.used);
  }
  s["live"] = known ? json(with_size(texts, "usage.files", live)) : json(nullptr);
  s["pending"] = pending > 0 ? json(with_size(texts, "usage.pending", pending)) : json(nullptr);
  // With known figures the legend already gives the file size, so this line goes away. Staleness
  // is tested before files_total, so a stale snapshot never shows a total that may lag.
  if (known)
    s["filesLine"] = nullptr;
  else if (u.stale)
    s["filesLine"] = texts.text("usage.stale");
  else if (u.files_total)
    s["filesLine"] = with_size(texts, "usage.files_total", *u.files_total);
  else
    s["filesLine"] = texts.text("usage.not_counted");
  s["shared"] = u.shared > 0 ? json(with_size(texts, "usage.shared", u.shared)) : json(nullptr);
  s["freeing"] = u.freeing > 0 ? json(with_size(texts, "usage.freeing", u.freeing)) : json(nullptr);
  // There is room for one warning, and frozen wins when both flags are set.
  s["warning"] = u.frozen        ? json(texts.text("usage.frozen"))
                 : u.delete_only ? json(texts.text("usage.delete_only"))
                                 : json(nullptr);
}

// The first fetch starts here, so the members it copies must be set in the initialiser list. It
// also renders at once, which puts the spinner on the page.
UsageWindow::UsageWindow(PageWindow& page, Deps deps, store_ffi::Session session)
    : page_(page), deps_(std::move(deps)), session_(std::move(session)) {
  fetch();
}

void UsageWindow::show() {
  page_.focus();
  // Showing the window again refreshes the figures, unless a fetch is already under way.
  if (!loading_) fetch();
}

// The flag is set before render() so that the page sees it. usage_ is kept, so earlier figures
// stay visible during a refresh.
void UsageWindow::fetch() {
  loading_ = true;
  error_.reset();
  render();
  // Copies: the worker may outlive the window and the App.
  auto job = [session = session_, calls = deps_.calls, workers = deps_.workers, host = deps_.host] {
    // The namespace is needed: a plain fetch would find the member function, which takes no
    // arguments.
    return usage::fetch(session, calls, workers, host);
  };
  spawn_worker(deps_.post, std::string(worker::kUsage), [](Event e) { return e; }, std::move(job), deps_.workers);
}

json UsageWindow::state() const {
  json s = json::object();
  // The spinner is for the first load only; a refresh keeps showing the old figures.
  s["loading"] = loading_ && !usage_;
  s["error"] = text_or_null(error_);
  s["revoking"] = revoking_;
  s["revokeError"] = text_or_null(revoke_error_);
  if (!usage_) return s;
  s["offline"] = usage_->offline;
  // When no stored time could be read this is null, and the page falls back to its offline text
  // without a time.
  s["offlineAt"] = usage_->offline && usage_at_ ? json(*usage_at_) : json(nullptr);
  figures(s, usage_->figures, deps_.texts);
  return s;
}

void UsageWindow::render() { page_.send_state(state()); }

// The command names are the ids of the page's three buttons.
bool UsageWindow::on_command(const Command& command) {
  if (command.cmd == "close") return true;
  if (command.cmd == "plan") {
    const auto address = system::site_url(deps_.host) + "/" + std::string(system::site_lang()) + "/account";
    system::open_url(address, deps_.host);
    return true;
  }
  if (command.cmd == "revoke") {
    // The page disables the button while revoking, but a second click can be on its way before
    // that state arrives.
    if (revoking_) return false;
    revoking_ = true;
    revoke_error_.reset();
    render();
    auto job = [session = session_, calls = deps_.calls, workers = deps_.workers] {
      return usage::revoke(session, calls, workers);
    };
    spawn_worker(deps_.post, std::string(worker::kUnshare), [](Event e) { return e; }, std::move(job), deps_.workers);
    return false;
  }
  log::warn(kTarget, "место: неизвестная команда " + command.cmd);
  return false;
}

// A failure leaves usage_ alone, so figures from an earlier answer remain next to the error.
void UsageWindow::fetched(store_ffi::Result<store_ffi::Usage> outcome) {
  loading_ = false;
  if (!outcome) {
    log::error(kTarget, "квота: " + store::kind_name(outcome.error()));
    error_ = deps_.texts.text(op_key(outcome.error().kind()));
    return;
  }
  // The worker wrote the time of a live answer; an offline one is as old as the last of those.
  if (outcome->offline)
    usage_at_ = read_usage_at(deps_.host);
  else
    usage_at_.reset();
  usage_ = std::move(*outcome);
}

void UsageWindow::revoked(store_ffi::Result<std::uint64_t> outcome) {
  revoking_ = false;
  if (!outcome) {
    log::error(kTarget, "отзыв ссылок: " + store::kind_name(outcome.error()));
    revoke_error_ = deps_.texts.text(op_key(outcome.error().kind()));
    return;
  }
  log::info(kTarget, "ссылки отозваны", {{"revoked", *outcome}});
  // The shared figure is zeroed locally, which hides the row and its button without another fetch;
  // the other figures wait for the next one.
  if (usage_) usage_->figures.shared = 0;
}

void UsageWindow::on_result(Event event) {
  if (auto* f = std::get_if<Fetched>(&event))
    fetched(std::move(f->outcome));
  else
    revoked(std::move(std::get<Revoked>(event).outcome));
  // Rendering follows failures too, since that is what removes the spinner or enables the revoke
  // button again.
  render();
}

}  // namespace veltrane::ui::usage
