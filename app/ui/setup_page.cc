// The setup window's page: one template per screen, swapped when the screen changes.

#include "veltrane/ui/setup.h"

namespace veltrane::ui::setup {

namespace {

// The script shows one screen at a time. app.render() ignores a state whose screen has no template
// and calls build() only when the screen changes, so text typed so far survives further states for
// the same screen. build() empties root before cloning, which lets the templates reuse ids such as
// password and done: template content stays outside the document until it is cloned. Listeners are
// attached on each build because the old elements are gone. update() must run last: it sets the
// done button from the fields, and render() may just have emptied the password.
constexpr std::string_view kPage = R"(<main id="root"></main>
<template id="t-welcome"><div class="fade col">
<div class="center">{{logo}}</div>
<h1 class="center" data-t="setup.title"></h1>
<p id="subtitle" class="muted center"></p>
<p id="error" class="error hidden"></p>
<p id="note" class="small muted center hidden" data-t="setup.browser"></p>
<div class="grow"></div>
<button id="signin" class="primary wide" data-default data-t="setup.sign_in"></button>
</div></template>
<template id="t-new"><div class="fade col">
<h2 data-t="setup.new.title"></h2>
<p class="muted" data-t="setup.new.body"></p>
<input id="password" type="password" spellcheck="false" autocomplete="new-password" data-p="setup.password">
<input id="again" type="password" spellcheck="false" autocomplete="new-password" data-p="setup.password_again">
<p id="hint" class="small muted hint">&nbsp;</p>
<label class="row"><input id="understood" type="checkbox"><span data-t="setup.understood"></span></label>
<p id="error" class="error hidden"></p>
<div class="row end"><button id="back" data-cancel data-t="setup.back"></button><button id="done" class="primary" data-default data-t="setup.done"></button></div>
</div></template>
<template id="t-existing"><div class="fade col">
<h2 data-t="setup.existing.title"></h2>
<p class="muted" data-t="setup.existing.body"></p>
<input id="password" type="password" spellcheck="false" autocomplete="current-password" data-p="setup.password">
<p id="error" class="error hidden"></p>
<div class="grow"></div>
<div class="row end"><button id="back" data-cancel data-t="setup.back"></button><button id="done" class="primary" data-default data-t="setup.done"></button></div>
</div></template>
<template id="t-connecting"><div class="fade col center-all">
<div class="spinner"></div>
<p class="muted" data-t="setup.connecting"></p>
</div></template>
<template id="t-broken"><div class="fade col">
<div class="center">{{logo}}</div>
<h1 class="center" data-t="setup.broken.title"></h1>
<p id="failure" class="error center"></p>
<div class="grow"></div>
<button id="close" class="primary wide" data-default data-t="close"></button>
</div></template>
<style>
.col{display:flex;flex-direction:column;gap:12px;height:100%}
.center-all{align-items:center;justify-content:center}
.hint{min-height:16px}
input[type=password]{width:100%}
</style>
<script>
(function () {
  "use strict";
  app.keepOnEscape = true;
  var shown = null, last = null;
  function chars(s) { return Array.from(s).length; }
  function val(id) { var el = $(id); return el ? el.value : ""; }
  function update() {
    if (!last) return;
    var s = last, done = $("done");
    if (shown === "new") {
      var p = val("password"), a = val("again"), hint = "";
      if (p !== "" && chars(p) < s.min) hint = fmt(T["setup.hint.short"], s.min);
      else if (a !== "" && a !== p) hint = T["setup.hint.mismatch"];
      $("hint").textContent = hint === "" ? "\u00a0" : hint;
      done.disabled = s.working || !($("understood").checked && chars(p) >= s.min && p === a);
    } else if (shown === "existing") {
      done.disabled = s.working || val("password") === "";
    }
    ["back", "signin"].forEach(function (id) { if ($(id)) $(id).disabled = s.working; });
  }
  function build(screen) {
    var root = $("root");
    root.textContent = "";
    root.appendChild(document.importNode($("t-" + screen).content, true));
    app.fillTexts();
    root.querySelectorAll("[data-p]").forEach(function (el) { el.placeholder = T[el.getAttribute("data-p")] || ""; });
    shown = screen;
    var on = function (id, ev, fn) { if ($(id)) $(id).addEventListener(ev, fn); };
    on("signin", "click", function () { app.post("signin"); });
    on("back", "click", function () { app.post("back"); });
    on("close", "click", function () { app.post("close"); });
    on("done", "click", function () {
      if ($("done").disabled) return;
      app.post("submit", { password: val("password"), again: val("again"),
                           understood: shown === "new" && $("understood").checked });
    });
    ["password", "again"].forEach(function (id) { on(id, "input", update); });
    on("understood", "change", update);
    if ($("password")) $("password").focus();
  }
  app.render = function (s) {
    if (!s || !$("t-" + s.screen)) return;
    last = s;
    if (s.screen !== shown) build(s.screen);
    if (shown === "welcome") {
      $("subtitle").textContent = T[s.reset ? "setup.subtitle.reset" : "setup.subtitle"];
      show($("note"), s.browser);
    }
    if (shown === "broken") $("failure").textContent = s.failure;
    if ($("error")) setText("error", s.message);
    if (s.clearPassword && $("password")) $("password").value = "";
    update();
  };
})();
</script>)";

}  // namespace

// The keys have to stay in step with kPage, which uses them in three ways: data-t for element
// texts, data-p for placeholders, and T[...] in the script. Searching the markup for data-t alone
// misses some: setup.subtitle, setup.subtitle.reset and the two setup.hint keys appear only in the
// script, and the two password labels only as data-p. Texts that differ from one state to the
// next, such as the failure and the message, have no key here, because render() takes them
// ready-made from the state. When a screen gains a text, add its key in both places.
const PageSpec& page() {
  static const PageSpec spec{kPage,
                             {"setup.title", "setup.subtitle", "setup.subtitle.reset", "setup.sign_in",
                              "setup.browser", "setup.new.title", "setup.new.body", "setup.password",
                              "setup.password_again", "setup.understood", "setup.hint.short", "setup.hint.mismatch",
                              "setup.existing.title", "setup.existing.body", "setup.back", "setup.done",
                              "setup.connecting", "setup.broken.title", "close"},
                             460,
                             400,
                             true};
  // The spec is a function-local static, so it is built on the first call, with initialisation
  // that the language makes thread-safe, and the returned reference stays valid until the
  // program's statics are destroyed. The page text behind kPage is a string literal and lives as
  // long as the program, so a view of it cannot dangle.
  return spec;
}

}  // namespace veltrane::ui::setup
