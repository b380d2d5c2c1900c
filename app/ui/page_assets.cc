// The shared style sheet, page script and logo of every window's page.

#include "veltrane/ui/page.h"

namespace veltrane::ui {

namespace {

// Colours are custom properties, and the dark block redefines just those, so the rules below serve
// both schemes. --bg has to equal background() in page.cc. The hidden class needs !important
// because rules such as #qr, which sets display by id, would otherwise win and keep the element
// visible. With body.fixed, main fills the window height; without it, main takes its natural
// height, which the script measures and reports. The 6 pixel minimum width in .bar keeps a tiny
// share visible.
constexpr std::string_view kStyle = R"CSS(:root{color-scheme:light dark;--accent:#6a35ff;--accent-hover:#5c28f0;--accent-press:#4f1fd6;--on-accent:#ffffff;--accent-soft:rgba(106, 53, 255, 0.35);--bg:#f3f3f3;--text:#1a1a1a;--muted:#5d5d5d;--control:#fdfdfd;--control-hover:#f6f6f6;--control-press:#f0f0f0;--stroke:rgba(0, 0, 0, 0.12);--stroke-strong:rgba(0, 0, 0, 0.45);--track:rgba(0, 0, 0, 0.1);--warn:#c42b4b;--focus:#1a1a1a}
@media (prefers-color-scheme: dark){:root{--accent:#8b63ff;--accent-hover:#9a77ff;--accent-press:#7a52f0;--on-accent:#ffffff;--accent-soft:rgba(139, 99, 255, 0.4);--bg:#202020;--text:#ffffff;--muted:#c8c8c8;--control:#2d2d2d;--control-hover:#323232;--control-press:#282828;--stroke:rgba(255, 255, 255, 0.09);--stroke-strong:rgba(255, 255, 255, 0.55);--track:rgba(255, 255, 255, 0.14);--warn:#ff8a9e;--focus:#ffffff}}
*{box-sizing:border-box}
html,body{margin:0;padding:0;background:var(--bg);color:var(--text);font:14px/20px "Segoe UI Variable Text","Segoe UI",system-ui,sans-serif;user-select:none;-webkit-user-select:none;cursor:default;overflow:hidden}
body.fixed,body.fixed main{height:100vh}
main{display:flex;flex-direction:column;gap:14px;padding:24px 28px}
h1,h2{margin:0;font-family:"Segoe UI Variable Display","Segoe UI",system-ui,sans-serif;font-weight:600}
h1{font-size:24px;line-height:32px}
h2{font-size:20px;line-height:28px}
p{margin:0}
.muted{color:var(--muted)}
.small{font-size:12px;line-height:16px}
.center{text-align:center;align-self:center}
.grow{flex:1 1 auto}
.error{color:var(--warn)}
.row{display:flex;flex-direction:row;align-items:center;gap:8px}
.row.end{justify-content:flex-end}
.row.between{justify-content:space-between}
.row.top{align-items:flex-start}
.row>p{flex:1 1 auto}
.row>button{flex:0 0 auto}
.hidden{display:none!important}
.selectable{user-select:text;-webkit-user-select:text;cursor:text}
.nums{font-variant-numeric:tabular-nums}
.logo{width:72px;height:72px;flex:0 0 auto}
.logo.small{width:40px;height:40px}
button{min-width:96px;min-height:32px;padding:5px 12px;border-radius:4px;border:1px solid var(--stroke);background:var(--control);color:var(--text);font:inherit}
button:hover{background:var(--control-hover)}
button:active{background:var(--control-press)}
button.primary{background:var(--accent);border-color:var(--accent);color:var(--on-accent)}
button.primary:hover{background:var(--accent-hover)}
button.primary:active{background:var(--accent-press)}
button.wide{width:100%;min-height:40px}
button:disabled{opacity:0.55}
button:focus-visible,input:focus-visible{outline:2px solid var(--focus);outline-offset:1px}
input[type=password]{height:32px;padding:0 10px;border:1px solid var(--stroke);border-bottom-color:var(--stroke-strong);border-radius:4px;background:var(--control);color:var(--text);font:inherit}
input[type=password]:focus{border-bottom:2px solid var(--accent);outline:none}
input[type=checkbox]{width:18px;height:18px;accent-color:var(--accent)}
.spinner{width:32px;height:32px;border:3px solid var(--track);border-top-color:var(--accent);border-radius:50%;animation:spin .9s linear infinite}
.spinner.small{width:16px;height:16px;border-width:2px}
@keyframes spin{to{transform:rotate(360deg)}}
.bar{display:flex;height:8px;border-radius:4px;background:var(--track);overflow:hidden}
.bar>.pending,.bar>.live{min-width:6px}
.bar>.pending{background:var(--accent-soft)}
.bar>.live{background:var(--accent)}
.bar>.live.full{background:var(--warn)}
.dot{display:inline-block;width:9px;height:9px;border-radius:50%;background:var(--accent)}
.dot.pending{background:var(--accent-soft)}
.dot.full{background:var(--warn)}
.qr{width:220px;height:220px;background:#ffffff;align-self:center}
.payload{font:12px/16px Consolas,monospace;max-height:64px;overflow:hidden;word-break:break-all}
.clamp3{display:-webkit-box;-webkit-line-clamp:3;-webkit-box-orient:vertical;overflow:hidden}
.fade{animation:fade .2s ease-in}
@keyframes fade{from{opacity:0}to{opacity:1}})CSS";

// A page's script replaces app.render; receive calls it and then fit. fit measures main in the
// next animation frame and posts a height only when it changed: 300.2 pixels posts 301 once, and
// the resize event that follows finds 301 again and stays quiet, so no loop arises. ready waits
// for DOMContentLoaded, when the inline page script has already set render. Escape clicks the
// first enabled data-cancel button, else posts close unless keepOnEscape is set. Enter clicks the
// first enabled data-default button without the hidden class, provided no ancestor is hidden
// either. post ignores a cmd key among the extra fields.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var app = {
    render: function () {},
    keepOnEscape: false,
    lastHeight: 0,
    receive: function (state) { app.render(state); app.fit(); },
    post: function (cmd, more) {
      var msg = { cmd: cmd };
      if (more) Object.keys(more).forEach(function (k) { if (k !== "cmd") msg[k] = more[k]; });
      window.ipc.postMessage(JSON.stringify(msg));
    },
    fit: function () {
      if (document.body.classList.contains("fixed")) return;
      requestAnimationFrame(function () {
        var main = document.querySelector("main");
        if (!main) return;
        var h = Math.ceil(main.getBoundingClientRect().height);
        if (h > 0 && h !== app.lastHeight) { app.lastHeight = h; app.post("height", { value: h }); }
      });
    },
    fillTexts: function () {
      document.querySelectorAll("[data-t]").forEach(function (el) {
        var t = window.T[el.getAttribute("data-t")];
        el.textContent = t === undefined ? "" : t;
      });
    }
  };
  window.app = app;
  window.$ = function (id) { return document.getElementById(id); };
  window.show = function (el, on) { el.classList.toggle("hidden", !on); };
  window.setText = function (id, text) {
    var el = window.$(id), t = text === undefined || text === null ? "" : String(text);
    el.textContent = t;
    window.show(el, t !== "");
  };
  window.fmt = function (text) {
    var args = Array.prototype.slice.call(arguments, 1);
    return String(text).replace(/\{(\d+)\}/g, function (m, n) { return n < args.length ? String(args[n]) : m; });
  };
  function first(selector, ok) {
    var all = document.querySelectorAll(selector);
    for (var i = 0; i < all.length; i++) if (ok(all[i])) return all[i];
    return null;
  }
  function hiddenAbove(el) {
    for (var p = el.parentElement; p; p = p.parentElement) if (p.classList.contains("hidden")) return true;
    return false;
  }
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") {
      e.preventDefault();
      var cancel = first("button[data-cancel]", function (b) { return !b.disabled; });
      if (cancel) cancel.click();
      else if (!app.keepOnEscape) app.post("close");
    } else if (e.key === "Enter") {
      var focused = document.activeElement;
      // A focused button takes Enter itself, unless it was disabled while focused (the browser
      // moves focus off it only at its next frame).
      if (focused && focused.tagName === "BUTTON" && !focused.disabled) return;
      var def = first("button[data-default]", function (b) { return !b.disabled && !b.classList.contains("hidden"); });
      if (def && !hiddenAbove(def)) { e.preventDefault(); def.click(); }
    }
  }, true);
  document.addEventListener("contextmenu", function (e) {
    var t = e.target;
    if (!t || (t.tagName !== "INPUT" && t.tagName !== "TEXTAREA")) e.preventDefault();
  });
  document.addEventListener("dragstart", function (e) { e.preventDefault(); });
  window.addEventListener("resize", function () { app.fit(); });
  document.addEventListener("DOMContentLoaded", function () { app.post("ready"); });
})();)JS";

// Keep width and height side by side in exactly this form: logo() searches for that text and puts
// a class in its place, and without a match the drawing would stay 1024 pixels wide. The viewBox
// must remain as well, since it lets the shapes scale to the box set by the style sheet; at 72
// pixels the 824 unit square comes out about 58 pixels wide. The markup is placed directly in the
// page as an element, so it has to be valid inside HTML.
constexpr std::string_view kLogo =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024"><rect x="100" y="100" width="824" height="824" rx="185" fill="#6a35ff"/><g transform="rotate(-7 512 540)"><path d="M250 360a30 30 0 0 1 30-30h150l50 50h264a30 30 0 0 1 30 30v340a30 30 0 0 1-30 30H280a30 30 0 0 1-30-30z" fill="#1c1533"/><rect x="300" y="300" width="250" height="170" rx="16" fill="#ff6f91" transform="rotate(-9 425 385)"/><rect x="380" y="280" width="250" height="170" rx="16" fill="#ffc53d" transform="rotate(4 505 365)"/><rect x="460" y="310" width="250" height="170" rx="16" fill="#36c5f0" transform="rotate(12 585 395)"/><path d="M236 500a30 30 0 0 1 30-28h492a30 30 0 0 1 30 33l-26 235a30 30 0 0 1-30 27H290a30 30 0 0 1-30-27z" fill="#9be8a9"/></g></svg>)SVG";

}  // namespace

// assemble() puts the text into a style element without escaping, so it must not contain a closing
// style tag. The view points to static storage and stays valid for the whole run.
std::string_view style_sheet() { return kStyle; }
// Inserted unescaped between window.T and the page body. It has to run before the body because the
// inline page scripts use app, $, show and setText, and it must not contain a closing script tag.
std::string_view page_script() { return kScript; }
// Returns the drawing with its original size attributes; pages get it through logo(), which works
// on a copy.
std::string_view logo_svg() { return kLogo; }

}  // namespace veltrane::ui
