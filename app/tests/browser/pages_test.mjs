// The window pages in a real browser: one chromium for every row, each row on a fresh page with a
// frozen fake window.ipc that records what the page posts.
// Environment: VELTRANE_PAGES (the page printer), CHROMIUM (default /usr/bin/chromium),
// SHOTS (a folder for the light and dark screenshots).

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no ${chromiumPath} (scripts/deps.sh installs it)`);
  process.exit(77);
}
const pageOf = (kind) => execFileSync(process.env.VELTRANE_PAGES, [kind], { encoding: "utf8" });
const pages = Object.fromEntries(["Setup", "Usage", "Invite", "Link"].map((k) => [k, pageOf(k)]));

const FAKE_IPC = `(() => {
  const posts = [];
  Object.defineProperty(window, "__posts", { value: posts });
  const ipc = Object.freeze({ postMessage: (text) => { posts.push(String(text)); } });
  Object.defineProperty(window, "ipc", { value: ipc, writable: false, configurable: false });
})();`;

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
const context = await browser.newContext({ viewport: { width: 440, height: 290 } });
await context.addInitScript(FAKE_IPC);

async function open(kind, width = 440, height = 290) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  await page.route("http://pages.test/", (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: pages[kind] }));
  await page.goto("http://pages.test/", { waitUntil: "load" });
  return page;
}
const posts = (page) => page.evaluate(() => window.__posts.map((p) => JSON.parse(p)));
// Two animation frames: app.fit measures on the next one.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// Until every animation that ends has ended: a setup screen fades in over 0.2 s (the spinner
// turns for ever).
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished)));
const heights = async (page) => (await posts(page)).filter((p) => p.cmd === "height").map((p) => p.value);

const rows = [];
const row = (name, fn) => rows.push({ name, fn });

row("ready is posted once on load; receive renders, then fits", async () => {
  const page = await open("Usage");
  assert.deepEqual(await posts(page), [{ cmd: "ready" }]);
  await page.evaluate(() => app.receive({ error: "Нет сети" }));
  assert.equal(await page.textContent("#error"), "Нет сети");
  await frames(page);
  const main = await page.evaluate(() => Math.ceil(document.querySelector("main").getBoundingClientRect().height));
  assert.deepEqual((await posts(page)).map((p) => p.cmd), ["ready", "height"]);
  assert.deepEqual(await heights(page), [main]);
  await page.close();
});

row("height: only when above 0 and changed, never from a fixed body, again after a resize", async () => {
  const page = await open("Usage");
  await page.evaluate(() => app.receive({}));
  await frames(page);
  await page.evaluate(() => app.receive({}));
  await frames(page);
  const first = await heights(page);
  assert.equal(first.length, 1);
  // Long text wraps in a narrow window: main grows and the new height is posted.
  await page.evaluate(() => app.receive({ error: "word ".repeat(60) }));
  await frames(page);
  await page.setViewportSize({ width: 220, height: 290 });
  await frames(page);
  const after = await heights(page);
  assert.ok(after.length >= 3, JSON.stringify(after));
  assert.ok(after.at(-1) > after.at(-2), JSON.stringify(after));
  for (const h of after) assert.ok(Number.isInteger(h) && h > 0);
  // Nothing to measure: no post.
  await page.evaluate(() => { document.querySelector("main").style.display = "none"; app.lastHeight = 0; app.fit(); });
  await frames(page);
  assert.equal((await heights(page)).length, after.length);
  await page.close();

  const setup = await open("Setup", 460, 400);
  await setup.evaluate(() => app.receive({ error: "x" }));
  await setup.setViewportSize({ width: 300, height: 400 });
  await frames(setup);
  assert.deepEqual(await heights(setup), []);
  await setup.close();
});

row("Escape clicks the first enabled data-cancel button, hidden or not, else closes unless kept", async () => {
  const page = await open("Usage");
  await page.evaluate(() => {
    const b = document.createElement("button");
    b.id = "first"; b.dataset.cancel = ""; b.disabled = true;
    document.querySelector("main").prepend(b);
    $("close").dataset.cancel = "";
    $("close").classList.add("hidden");
    $("close").addEventListener("click", () => window.ipc.postMessage(JSON.stringify({ cmd: "clicked" })));
  });
  await page.keyboard.press("Escape");
  assert.deepEqual((await posts(page)).slice(1), [{ cmd: "close" }, { cmd: "clicked" }]);
  await page.evaluate(() => { $("close").disabled = true; });
  await page.keyboard.press("Escape");
  assert.deepEqual((await posts(page)).slice(3), [{ cmd: "close" }]);
  await page.evaluate(() => { app.keepOnEscape = true; });
  await page.keyboard.press("Escape");
  assert.equal((await posts(page)).length, 4);
  const consumed = await page.evaluate(() => {
    const e = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(consumed, true);
  await page.close();

  const setup = await open("Setup", 460, 400);
  await setup.keyboard.press("Escape");
  assert.deepEqual(await posts(setup), [{ cmd: "ready" }]);
  await setup.close();
});

row("Enter clicks the first enabled, shown data-default button with no hidden ancestor", async () => {
  const page = await open("Usage");
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "field";
    document.querySelector("main").prepend(input);
    const off = document.createElement("button");
    off.dataset.default = ""; off.disabled = true;
    document.querySelector("main").prepend(off);
  });
  await page.focus("#field");
  await page.keyboard.press("Enter");
  assert.deepEqual((await posts(page)).slice(1), [{ cmd: "plan" }]);
  // A button disabled while it has the focus still holds it until the next frame: Enter goes to
  // the default button, not to nothing.
  const handled = await page.evaluate(() => {
    $("revoke").classList.remove("hidden"); $("shared-row").classList.remove("hidden");
    $("revoke").focus(); $("revoke").disabled = true;
    const held = document.activeElement === $("revoke");
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", cancelable: true, bubbles: true }));
    return held;
  });
  assert.deepEqual((await posts(page)).slice(1), [{ cmd: "plan" }, { cmd: "plan" }], `focus held: ${handled}`);
  // The button's row is hidden: nothing.
  await page.evaluate(() => $("plan").parentElement.classList.add("hidden"));
  await page.focus("#field");
  await page.keyboard.press("Enter");
  assert.equal((await posts(page)).length, 3);
  // The button itself hidden: nothing either.
  await page.evaluate(() => { $("plan").parentElement.classList.remove("hidden"); $("plan").classList.add("hidden"); });
  await page.keyboard.press("Enter");
  assert.equal((await posts(page)).length, 3);
  await page.close();
});

row("no context menu outside inputs, no drag", async () => {
  const page = await open("Usage");
  const prevented = await page.evaluate(() => {
    const input = document.createElement("input");
    document.body.appendChild(input);
    const fire = (el, type) => {
      const e = new MouseEvent(type, { cancelable: true, bubbles: true });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    };
    return { body: fire(document.body, "contextmenu"), input: fire(input, "contextmenu"), drag: fire($("close"), "dragstart") };
  });
  assert.deepEqual(prevented, { body: true, input: false, drag: true });
  await page.close();
});

row("setText shows only a non-empty text, fmt fills its places, data-t comes from window.T", async () => {
  const page = await open("Invite");
  const r = await page.evaluate(() => {
    setText("error", "a"); const shown = !$("error").classList.contains("hidden");
    setText("error", ""); const emptied = $("error").classList.contains("hidden");
    setText("error"); const none = $("error").classList.contains("hidden") && $("error").textContent === "";
    const filled = [...document.querySelectorAll("[data-t]")].every((el) => el.textContent === window.T[el.dataset.t]);
    return { shown, emptied, none, filled, count: document.querySelectorAll("[data-t]").length,
             fmt: fmt("{0} of {1}, {0}; {2}", 3, "10 GB"), lang: document.documentElement.lang, L: window.LANG };
  });
  assert.deepEqual(r, { shown: true, emptied: true, none: true, filled: true, count: 3, fmt: "3 of 10 GB, 3; {2}", lang: "en", L: "en" });
  assert.equal(await page.textContent('[data-t="invite.title"]'), "Connect Another Device");
  await page.close();
});

const PROPERTIES = {
  "--accent": ["#6a35ff", "#8b63ff"], "--accent-hover": ["#5c28f0", "#9a77ff"], "--accent-press": ["#4f1fd6", "#7a52f0"],
  "--on-accent": ["#ffffff", "#ffffff"], "--accent-soft": ["rgba(106, 53, 255, 0.35)", "rgba(139, 99, 255, 0.4)"],
  "--bg": ["#f3f3f3", "#202020"], "--text": ["#1a1a1a", "#ffffff"], "--muted": ["#5d5d5d", "#c8c8c8"],
  "--control": ["#fdfdfd", "#2d2d2d"], "--control-hover": ["#f6f6f6", "#323232"], "--control-press": ["#f0f0f0", "#282828"],
  "--stroke": ["rgba(0, 0, 0, 0.12)", "rgba(255, 255, 255, 0.09)"],
  "--stroke-strong": ["rgba(0, 0, 0, 0.45)", "rgba(255, 255, 255, 0.55)"],
  "--track": ["rgba(0, 0, 0, 0.1)", "rgba(255, 255, 255, 0.14)"], "--warn": ["#c42b4b", "#ff8a9e"],
  "--focus": ["#1a1a1a", "#ffffff"],
};

const SETUP_STATE = { screen: "welcome", reset: false, working: false, message: null, browser: true, failure: "",
                      min: 12, clearPassword: false };
const setupState = (more) => Object.assign({}, SETUP_STATE, more);

row("setup: the hint and Done count code points, not bytes or UTF-16 units", async () => {
  const page = await open("Setup", 460, 400);
  await page.evaluate((s) => app.receive(s), setupState({ screen: "new", browser: false }));
  const look = () => page.evaluate(() => ({ hint: $("hint").textContent, done: $("done").disabled }));
  assert.equal(await page.evaluate(() => document.activeElement.id), "password", "the field has the focus");
  assert.deepEqual(await look(), { hint: "\u00a0", done: true });
  await page.fill("#password", "😀".repeat(11));
  assert.match((await look()).hint, /12/);
  await page.fill("#password", "абвгдежзийкл");
  await page.fill("#again", "абвгдежзийк");
  assert.deepEqual(await look(), { hint: await page.evaluate(() => T["setup.hint.mismatch"]), done: true });
  await page.fill("#again", "абвгдежзийкл");
  assert.deepEqual(await look(), { hint: "\u00a0", done: true }, "still unticked");
  await page.check("#understood");
  assert.equal((await look()).done, false);
  await page.evaluate((s) => app.receive(s), setupState({ screen: "new", working: true, browser: false }));
  assert.equal((await look()).done, true, "disabled while working");
  assert.equal(await page.evaluate(() => $("back").disabled), true);
  await page.close();
});

row("setup: Escape never closes, it presses an enabled Back; Enter presses the default button", async () => {
  const page = await open("Setup", 460, 400);
  await page.evaluate((s) => app.receive(s), SETUP_STATE);
  await page.keyboard.press("Escape");
  await page.keyboard.press("Enter");
  assert.deepEqual((await posts(page)).slice(1), [{ cmd: "signin" }]);
  await page.evaluate((s) => app.receive(s), setupState({ screen: "existing" }));
  await page.keyboard.press("Enter");
  assert.equal((await posts(page)).length, 2, "Done is off with an empty field");
  await page.fill("#password", "secret");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Escape");
  assert.deepEqual((await posts(page)).slice(2), [
    { cmd: "submit", password: "secret", again: "", understood: false }, { cmd: "back" }]);
  await page.evaluate((s) => app.receive(s), setupState({ screen: "broken", failure: "Нет настроек" }));
  assert.equal(await page.textContent("#failure"), "Нет настроек");
  await page.keyboard.press("Escape");
  assert.equal((await posts(page)).length, 4);
  await page.close();
});

row("setup: clearPassword empties the field once", async () => {
  const page = await open("Setup", 460, 400);
  await page.evaluate((s) => app.receive(s), setupState({ screen: "existing" }));
  await page.fill("#password", "wrong");
  await page.evaluate((s) => app.receive(s), setupState({ screen: "existing", message: "Wrong password", clearPassword: true }));
  assert.equal(await page.inputValue("#password"), "");
  assert.equal(await page.textContent("#error"), "Wrong password");
  await page.fill("#password", "again");
  await page.evaluate((s) => app.receive(s), setupState({ screen: "existing" }));
  assert.equal(await page.inputValue("#password"), "again");
  assert.equal(await page.evaluate(() => $("error").classList.contains("hidden")), true);
  await page.close();
});

row("the style sheet's custom properties under light and dark, and the screenshots", async () => {
  const shots = process.env.SHOTS;
  if (shots) mkdirSync(shots, { recursive: true });
  for (const [i, scheme] of ["light", "dark"].entries()) {
    for (const kind of ["Setup", "Usage"]) {
      const page = await open(kind, kind === "Setup" ? 460 : 440, kind === "Setup" ? 400 : 290);
      await page.emulateMedia({ colorScheme: scheme });
      const seen = await page.evaluate((names) => {
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
      }, Object.keys(PROPERTIES));
      for (const [name, values] of Object.entries(PROPERTIES)) assert.equal(seen[name], values[i], `${scheme} ${name}`);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === "light" ? "rgb(243, 243, 243)" : "rgb(32, 32, 32)");
      if (kind === "Setup") {
        await page.evaluate((s) => app.receive(s), SETUP_STATE);
        // The shot shows the screen at rest, not midway through its fade-in.
        await settled(page);
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#root > .fade")).opacity), "1");
      } else {
        await page.evaluate(() => app.receive({ error: "The folder isn't connected." }));
      }
      if (shots) await page.screenshot({ path: join(shots, `${kind.toLowerCase()}-${scheme}.png`) });
      await page.close();
    }
  }
});

row("a name with markup in any window's state is shown as text and runs nothing", async () => {
  const name = `<img src=x onerror="window.ipc.postMessage('pwned')">`;
  const cases = [
    ["Link", { state: "saved", title: name, body: name }, ["#title", "#body"]],
    ["Invite", { loading: false, error: name, svg: null, payload: name, copied: false }, ["#error", "#payload"]],
    ["Usage", { loading: false, error: name, revoking: false, revokeError: name, offline: false, offlineAt: null,
                limited: true, fraction: 0.5, liveFraction: 0.25, usedOf: name, free: name, plain: name, live: name,
                pending: name, filesLine: name, shared: name, freeing: name, warning: name },
     ["#error", "#revoke-error", "#used", "#free", "#plain", "#legend-live", "#legend-pending", "#files", "#shared",
      "#freeing", "#warning"]],
  ];
  for (const [kind, state, ids] of cases) {
    const page = await open(kind);
    await page.evaluate((s) => app.receive(s), state);
    await frames(page);
    for (const id of ids) assert.equal(await page.textContent(id), name, `${kind} ${id}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img:not(#qr)").length), 0, kind);
    assert.ok(!(await page.evaluate(() => window.__posts)).includes("pwned"), kind);
    await page.close();
  }
});

// The windows' own pages, driven through app.receive as the program does.
const SIZES = { Setup: [460, 400], Usage: [440, 290], Invite: [460, 520], Link: [420, 170] };
const openWindow = (kind) => open(kind, ...SIZES[kind]);
const hidden = (page, id) => page.evaluate((i) => {
  for (let el = document.getElementById(i); el; el = el.parentElement) if (el.classList.contains("hidden")) return true;
  return false;
}, id);
const T = (page, key) => page.evaluate((k) => window.T[k], key);
const FIGURES = {
  loading: false, error: null, revoking: false, revokeError: null, offline: false, offlineAt: null,
  limited: true, fraction: 0.97123, liveFraction: 0.501234, usedOf: "9.7 GB used of 10 GB", free: "300 MB free", plain: null,
  live: "Files — 5 GB", pending: "Uploads and recent deletions — 4.7 GB", filesLine: null,
  shared: "Shared links keep copies of files — 1 GB, even if the originals are deleted.", freeing: null, warning: null,
};

row("usage: loading, then the bar, legend and shared line; the buttons post their commands", async () => {
  const page = await openWindow("Usage");
  await page.evaluate(() => app.receive({ loading: true, error: null, revoking: false, revokeError: null }));
  assert.equal(await hidden(page, "loading"), false);
  for (const id of ["limited", "plain", "legend", "files", "shared-row", "offline", "error", "warning"])
    assert.equal(await hidden(page, id), true, id);
  assert.equal(await page.textContent("#loading span"), "Loading…");
  await page.evaluate((s) => app.receive(s), FIGURES);
  assert.equal(await hidden(page, "loading"), true);
  assert.equal(await hidden(page, "limited"), false);
  const bar = await page.evaluate(() => ({ pending: $("bar-pending").style.width, live: $("bar-live").style.width,
                                           full: $("bar-live").classList.contains("full") }));
  assert.deepEqual(bar, { pending: "97.12%", live: "50.12%", full: true });
  assert.equal(await page.textContent("#used"), FIGURES.usedOf);
  assert.equal(await page.textContent("#free"), FIGURES.free);
  assert.equal(await hidden(page, "legend-pending-row"), false);
  assert.equal(await page.textContent("#legend-live"), FIGURES.live);
  assert.equal(await hidden(page, "files"), true);
  assert.equal(await page.textContent("#shared"), FIGURES.shared);
  assert.equal(await page.evaluate(() => $("revoke").disabled), false);
  // The pending part lies under the live one, both from the left edge.
  const boxes = await page.evaluate(() => [$("bar-pending"), $("bar-live")].map((e) => e.getBoundingClientRect().left));
  assert.equal(boxes[0], boxes[1]);
  await page.click("#revoke");
  await page.evaluate((s) => app.receive({ ...s, revoking: true, fraction: 0.95, liveFraction: 0.95, pending: null }), FIGURES);
  assert.equal(await page.evaluate(() => $("revoke").disabled), true);
  assert.equal(await page.evaluate(() => $("bar-live").classList.contains("full")), false);
  assert.equal(await hidden(page, "legend-pending-row"), true);
  await page.keyboard.press("Enter");
  await page.keyboard.press("Escape");
  await page.click("#close");
  assert.deepEqual((await posts(page)).map((p) => p.cmd).filter((c) => c !== "height"),
                   ["ready", "revoke", "plan", "close", "close"]);
  await page.close();
});

row("usage: each legend dot has the colour of the bar part it names, and the parts lie as their figures say", async () => {
  const seen = (page) => page.evaluate(() => {
    const bg = (selector) => getComputedStyle(document.querySelector(selector)).backgroundColor;
    const box = (id) => $(id).getBoundingClientRect();
    const bar = document.querySelector(".bar").getBoundingClientRect(), live = box("bar-live"), pending = box("bar-pending");
    // What shows at the middle of each part's own stretch: the live part lies over the pending one.
    const at = (x) => document.elementFromPoint(x, bar.top + bar.height / 2)?.id;
    return {
      live: [bg("#bar-live"), bg("#legend .dot.live")],
      pending: [bg("#bar-pending"), bg("#legend .dot.pending")],
      liveShare: live.width / bar.width, pendingShare: pending.width / bar.width,
      top: [at(live.left + live.width / 2), at((live.right + pending.right) / 2)],
    };
  });
  for (const scheme of ["light", "dark"]) {
    const page = await openWindow("Usage");
    await page.emulateMedia({ colorScheme: scheme });
    // The custom properties as the browser resolves them to rgb().
    const [accent, warn] = await page.evaluate(() => ["--accent", "--warn"].map((name) => {
      const e = document.createElement("b");
      e.style.color = `var(${name})`;
      document.body.append(e);
      const c = getComputedStyle(e).color;
      e.remove();
      return c;
    }));
    for (const [name, state] of [["full", FIGURES], ["under", { ...FIGURES, fraction: 0.9, liveFraction: 0.3 }],
                                 ["full again", FIGURES]]) {
      await page.evaluate((s) => app.receive(s), state);
      const s = await seen(page);
      const what = `${scheme} ${name}`;
      assert.equal(s.live[0], s.live[1], what);
      assert.equal(s.pending[0], s.pending[1], what);
      assert.notEqual(s.live[0], s.pending[0], what);
      // The warning colour only while full, the accent otherwise.
      assert.equal(s.live[0], state.fraction > 0.95 ? warn : accent, what);
      assert.ok(Math.abs(s.liveShare - state.liveFraction) < 0.01, `${what} live ${s.liveShare}`);
      assert.ok(Math.abs(s.pendingShare - state.fraction) < 0.01, `${what} pending ${s.pendingShare}`);
      assert.deepEqual(s.top, ["bar-live", "bar-pending"], what);
    }
    // No bar: the legend's dot goes back to the accent even after a full bar.
    await page.evaluate((s) => app.receive({ ...s, limited: false, fraction: 0, liveFraction: 0, usedOf: "", free: "",
      plain: "Unlimited. 5 GB used." }), FIGURES);
    const dot = await page.evaluate(() => getComputedStyle(document.querySelector("#legend .dot.live")).backgroundColor);
    assert.equal(dot, accent, scheme);
    await page.close();
  }
});

row("usage: the offline line, the plain line and the warnings", async () => {
  const page = await openWindow("Usage");
  const at = Date.UTC(2026, 11, 16, 9, 30);
  await page.evaluate(([s, at]) => app.receive({ ...s, offline: true, offlineAt: at }), [FIGURES, at]);
  const expected = await page.evaluate((at) => fmt(window.T["usage.offline_at"],
    new Date(at).toLocaleString(window.LANG, { dateStyle: "medium", timeStyle: "short" })), at);
  assert.equal(await page.textContent("#offline"), expected);
  assert.ok(expected.includes("2026"), expected);
  await page.evaluate((s) => app.receive({ ...s, offline: true, offlineAt: null }), FIGURES);
  assert.equal(await page.textContent("#offline"), await T(page, "usage.offline"));
  await page.evaluate((s) => app.receive({ ...s, limited: false, fraction: 0, liveFraction: 0, usedOf: "", free: "",
    plain: "Unlimited. 5 GB used.", live: null, pending: null, filesLine: "Files changed recently.", shared: null,
    freeing: "Another 1 GB is being freed.", warning: "The account is frozen." }), FIGURES);
  assert.equal(await hidden(page, "offline"), true);
  assert.equal(await hidden(page, "limited"), true);
  assert.equal(await hidden(page, "legend"), true);
  assert.equal(await hidden(page, "shared-row"), true);
  assert.equal(await page.textContent("#plain"), "Unlimited. 5 GB used.");
  assert.equal(await page.textContent("#files"), "Files changed recently.");
  assert.equal(await page.textContent("#freeing"), "Another 1 GB is being freed.");
  assert.equal(await page.textContent("#warning"), "The account is frozen.");
  await page.evaluate((s) => app.receive({ ...s, error: "Can't reach storage.", revokeError: "Couldn't complete." }), FIGURES);
  assert.equal(await page.textContent("#error"), "Can't reach storage.");
  assert.equal(await page.textContent("#revoke-error"), "Couldn't complete.");
  await page.close();
});

const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#fff"/><path d="M4 4h1v1h-1z" fill="#000"/></svg>`;
const INVITE = { loading: false, error: null, svg: SVG, payload: "store-invite:v3:AbC-_x", copied: false };

row("invite: the spinner, then the code as picture and text; Copy and its label", async () => {
  const page = await openWindow("Invite");
  await page.evaluate(() => app.receive({ loading: true, error: null, svg: null, payload: null, copied: false }));
  assert.equal(await hidden(page, "invite-loading"), false);
  for (const id of ["qr", "payload", "copy", "error"]) assert.equal(await hidden(page, id), true, id);
  assert.equal(await page.evaluate(() => $("invite-loading").getBoundingClientRect().height), 220);
  await page.evaluate((s) => app.receive(s), INVITE);
  assert.equal(await hidden(page, "invite-loading"), true);
  assert.equal(await hidden(page, "qr"), false);
  const qr = await page.evaluate(() => new Promise((r) => {
    const img = $("qr");
    const done = () => r({ alt: img.alt, w: Math.round(img.getBoundingClientRect().width), loaded: img.naturalWidth > 0 });
    img.complete ? done() : img.addEventListener("load", done);
  }));
  assert.deepEqual(qr, { alt: "Invitation QR code", w: 220, loaded: true });
  assert.equal(await page.textContent("#payload"), INVITE.payload);
  assert.equal(await page.textContent("#copy"), "Copy Text");
  await page.click("#copy");
  await page.evaluate((s) => app.receive({ ...s, copied: true }), INVITE);
  assert.equal(await page.textContent("#copy"), "Copied");
  await page.evaluate(() => document.activeElement.blur());
  // No usable matrix: the text alone.
  await page.evaluate((s) => app.receive({ ...s, svg: null }), INVITE);
  assert.equal(await hidden(page, "qr"), true);
  assert.equal(await hidden(page, "payload"), false);
  await page.keyboard.press("Enter");
  await page.keyboard.press("Escape");
  assert.deepEqual((await posts(page)).map((p) => p.cmd).filter((c) => c !== "height"), ["ready", "copy", "close", "close"]);
  await page.close();
});

row("invite: a failure shows its text with no code and no Copy", async () => {
  const page = await openWindow("Invite");
  await page.evaluate(() => app.receive({ loading: false, error: "Couldn't create an invitation. Can't reach storage.",
                                          svg: null, payload: null, copied: false }));
  assert.equal(await page.textContent("#error"), "Couldn't create an invitation. Can't reach storage.");
  for (const id of ["invite-loading", "qr", "payload", "copy"]) assert.equal(await hidden(page, id), true, id);
  await page.close();
});

row("link: working, saved and failed; Enter moves to Show in Folder only when saved", async () => {
  const page = await openWindow("Link");
  await page.evaluate(() => app.receive({ state: "working" }));
  assert.equal(await hidden(page, "working-title"), false);
  assert.equal(await hidden(page, "title"), true);
  assert.equal(await page.textContent("#body"), await T(page, "link.saving.body"));
  assert.equal(await hidden(page, "retry"), true);
  assert.equal(await hidden(page, "reveal"), true);
  await page.keyboard.press("Enter");
  await page.evaluate(() => app.receive({ state: "saved", title: "Files saved: 3", body: "a, b, c" }));
  assert.equal(await hidden(page, "working-title"), true);
  assert.equal(await page.textContent("#title"), "Files saved: 3");
  assert.equal(await page.textContent("#body"), "a, b, c");
  assert.equal(await hidden(page, "reveal"), false);
  assert.equal(await page.evaluate(() => $("close").hasAttribute("data-default")), false);
  await page.keyboard.press("Enter");
  await page.evaluate(() => app.receive({ state: "failed", title: "File not saved", body: "The link is invalid or has expired." }));
  assert.equal(await hidden(page, "retry"), false);
  assert.equal(await hidden(page, "reveal"), true);
  assert.equal(await page.evaluate(() => $("close").hasAttribute("data-default")), true);
  await page.keyboard.press("Enter");
  await page.click("#retry");
  await page.keyboard.press("Escape");
  assert.deepEqual((await posts(page)).map((p) => p.cmd).filter((c) => c !== "height"),
                   ["ready", "close", "reveal", "close", "retry", "close"]);
  await page.close();
});

row("every window reports a height that holds its content, and the screenshots of each state", async () => {
  const shots = process.env.SHOTS;
  if (shots) mkdirSync(shots, { recursive: true });
  const states = {
    Usage: { loading: { loading: true, error: null, revoking: false, revokeError: null }, figures: FIGURES,
             offline: { ...FIGURES, offline: true, offlineAt: Date.UTC(2026, 11, 16, 9, 30), fraction: 0.8, liveFraction: 0.5,
                        usedOf: "8 GB used of 10 GB", free: "2 GB free", pending: "Uploads and recent deletions — 3 GB" },
             unlimited: { ...FIGURES, limited: false, plain: "Unlimited. 5 GB used.", live: null, pending: null,
                          filesLine: "Your files haven't been counted yet: the figures will update within a few minutes.",
                          shared: null, warning: "The account is frozen: new files aren't saved. Renew your plan on the website." },
             failed: { loading: false, error: "Can't reach storage. Check your internet and try again.", revoking: false, revokeError: null } },
    Invite: { loading: { loading: true, error: null, svg: null, payload: null, copied: false },
              shown: INVITE, copied: { ...INVITE, copied: true },
              failed: { loading: false, error: "Couldn't create an invitation. Can't reach storage.", svg: null, payload: null, copied: false } },
    Link: { working: { state: "working" }, saved: { state: "saved", title: "File saved to Veltrane", body: "report.pdf" },
            many: { state: "saved", title: "Files saved: 3", body: "a.txt, b.txt, c.txt" },
            failed: { state: "failed", title: "File not saved", body: "File not found: the link has expired or the file was deleted." } },
  };
  for (const scheme of ["light", "dark"]) {
    for (const [kind, byName] of Object.entries(states)) {
      for (const [name, state] of Object.entries(byName)) {
        const page = await openWindow(kind);
        await page.emulateMedia({ colorScheme: scheme });
        await page.evaluate((s) => app.receive(s), state);
        await frames(page);
        const h = (await heights(page)).at(-1);
        assert.ok(Number.isInteger(h) && h > 0, `${kind} ${name}: ${h}`);
        if (kind !== "Invite") assert.ok(h >= SIZES[kind][1], `${kind} ${name}: ${h}`);
        // The window follows the page: nothing is cut off at the reported height.
        await page.setViewportSize({ width: SIZES[kind][0], height: h });
        const cut = await page.evaluate(() => [...document.querySelectorAll("main *")].some((el) =>
          el.getClientRects().length && el.getBoundingClientRect().bottom > window.innerHeight + 0.5));
        assert.equal(cut, false, `${kind} ${name}`);
        if (shots) await page.screenshot({ path: join(shots, `${kind.toLowerCase()}-${name}-${scheme}.png`) });
        await page.close();
      }
    }
  }
});

let failed = 0;
for (const { name, fn } of rows) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${e.stack || e}`);
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
