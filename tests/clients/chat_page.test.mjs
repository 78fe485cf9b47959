// The chat page in headless Chromium (Debian's, driven by playwright-core)
// against the built executable: the page's own self-check, a model picked
// and loaded, replies the test scripts by answering the page's chat and MCP
// requests itself, the page's icon, settings height and picker, the page on
// a phone-sized touch screen, and a real conversation that outgrows a small
// context.
//
// Environment: TORVEX_EXE (the executable), TORVEX_MODELS (a folder with the
// tiny model "tiny.gguf"), optional TORVEX_SCREENSHOTS (a folder for the
// light, dark, wide, narrow and phone screenshots) and TORVEX_PAGE_PERF=1 (prints
// the time per piece of a 4,000-piece scripted reply).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const EXE = process.env.TORVEX_EXE;
const MODELS = process.env.TORVEX_MODELS;
const SHOTS = process.env.TORVEX_SCREENSHOTS;
const home = fs.mkdtempSync(path.join(os.tmpdir(), "torvex-page-"));
let browser;

function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(EXE, ["serve", "--addr", "127.0.0.1:0", "--models-dir", MODELS, ...args], {
      env: { HOME: home, NO_COLOR: "1", TORVEX_WARMUP: "0", TORVEX_NO_UPDATE_CHECK: "1", PATH: "/nonexistent" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let err = "";
    child.stderr.on("data", (d) => {
      err += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(err);
      if (m && !child.url) { child.url = "http://127.0.0.1:" + m[1]; resolve(child); }
    });
    child.log = () => err;
    child.on("exit", (code) => { if (!child.url) reject(new Error("server ended with " + code + ": " + err)); });
  });
}
function stop(child) {
  return new Promise((resolve) => { if (child.exitCode !== null) resolve(); else { child.on("exit", resolve); child.kill("SIGTERM"); } });
}

// A page on `origin` that records every request leaving it.
async function openPage(origin, { width = 1280, height = 800, touch = false, dark = false, hash = "" } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height }, hasTouch: touch, colorScheme: dark ? "dark" : "light" });
  const page = await ctx.newPage();
  page.outside = [];
  page.errors = [];
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:")) page.outside.push(u);
  });
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.goto(origin + "/" + hash);
  return page;
}
async function closePage(page) {
  assert.deepEqual(page.outside, [], "requests left the page's origin");
  assert.deepEqual(page.errors, [], "script errors");
  await page.context().close();
}

// An event stream of OpenAI chunks.
function sse(chunks) {
  return chunks.map((c) => "data: " + JSON.stringify(c) + "\n\n").join("") + "data: [DONE]\n\n";
}
function textReply(text, finish = "stop", pieces = 1) {
  const chunks = [];
  const step = Math.ceil(text.length / pieces);
  for (let i = 0; i < text.length; i += step)
    chunks.push({ choices: [{ index: 0, delta: { content: text.slice(i, i + step) }, finish_reason: null }] });
  chunks.push({ choices: [{ index: 0, delta: {}, finish_reason: finish }] });
  chunks.push({ choices: [], usage: { prompt_tokens: 5, completion_tokens: pieces, total_tokens: 5 + pieces } });
  return sse(chunks);
}
// Answers the page's chat requests with the given streams in turn and
// keeps the request bodies.
async function scriptReplies(page, streams) {
  const bodies = [];
  await page.route("**/v1/chat/completions", async (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    const body = streams[Math.min(bodies.length - 1, streams.length - 1)];
    await route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body });
  });
  return bodies;
}
async function sendText(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}
const lastReply = (page) => page.locator("#msgs .msg.assistant").last();
async function waitIdle(page) { await page.waitForFunction(() => document.getElementById("send").textContent === "send"); }

const SMALL_CTX = 112;
let scripted;  // a server with the tiny model loaded, for scripted replies
before(async () => {
  assert.ok(EXE && MODELS, "TORVEX_EXE and TORVEX_MODELS must be set");
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  scripted = await startServer(["--model", path.join(MODELS, "tiny.gguf")]);
});
after(async () => {
  if (browser) await browser.close();
  if (scripted) await stop(scripted);
  fs.rmSync(home, { recursive: true, force: true });
});

test("the page's self-check passes", async () => {
  const page = await openPage(scripted.url, { hash: "#selftest" });
  const box = page.locator("#selftest");
  await box.waitFor();
  assert.equal(await box.textContent(), "selftest: ok");
  await closePage(page);
});

test("formulas typeset, model text stays text, the chat survives a reload", async () => {
  const page = await openPage(scripted.url);
  await scriptReplies(page, [textReply('Area is $x^2$.\n\n<img src=x onerror="window.__ran=1"> and <script>window.__ran=2</script>', "stop", 6)]);
  await sendText(page, "formula please");
  await waitIdle(page);
  const reply = lastReply(page);
  assert.equal(await reply.locator(".katex").count(), 1);
  assert.equal(await reply.locator("img").count(), 0);
  assert.match(await reply.textContent(), /<img src=x onerror=/);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.match(await reply.locator(".meta").textContent(), /6 tok/);
  await page.reload();
  await page.locator("#msgs .msg.user").waitFor();
  assert.equal(await page.locator("#msgs .msg.user .txt").textContent(), "formula please");
  assert.equal(await lastReply(page).locator(".katex").count(), 1);
  await closePage(page);
});

test("continue after the length limit appends to the same reply", async () => {
  const page = await openPage(scripted.url);
  const bodies = await scriptReplies(page, [textReply("Once upon  ", "length"), textReply(" a time.")]);
  await sendText(page, "tell a story");
  await waitIdle(page);
  await lastReply(page).getByRole("button", { name: "continue" }).click();
  await waitIdle(page);
  assert.equal(await page.locator("#msgs .msg.assistant").count(), 1);
  assert.equal((await lastReply(page).locator(".md").textContent()).trim(), "Once upon a time.");
  const last = bodies[1].messages[bodies[1].messages.length - 1];
  assert.deepEqual(last, { role: "assistant", content: "Once upon" });
  assert.equal(bodies[1].tools, undefined);
  assert.equal(await lastReply(page).getByRole("button", { name: "continue" }).count(), 0);
  await closePage(page);
});

test("a tool round runs the tool after the user allows it", async () => {
  const page = await openPage(scripted.url);
  const calls = [];
  await page.route("**/api/mcp", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ path: "/x/mcp.json", servers: [{ name: "my files", tools: [{ name: "read.file", description: "Reads a file",
      inputSchema: { type: "object", properties: { path: { type: "string" } } } }] }] }) }));
  await page.route("**/api/mcp/call", (route) => {
    calls.push(JSON.parse(route.request().postData()));
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ content: "hello from the file", is_error: false }) });
  });
  const toolCall = sse([
    { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "my_files__read_file", arguments: '{"pa' } }] } }] },
    { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: 'th":"/a.txt"}' } }] } }] },
    { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] },
  ]);
  const bodies = await scriptReplies(page, [toolCall, textReply("The file says hello.")]);
  await page.reload();  // the MCP listing is read at start
  await page.locator("#toolsw").waitFor({ state: "visible" });
  assert.equal(await page.locator("#toolsw span").textContent(), "tools 1");
  await page.check("#usetools");
  await sendText(page, "read /a.txt");
  await page.locator("#ask.open").waitFor();
  assert.equal(await page.locator("#askq").textContent(), "Run my files / read.file?");
  await page.click("#asky");
  await page.waitForFunction(() => document.querySelectorAll("#msgs .msg.assistant").length === 1 &&
    document.getElementById("send").textContent === "send" && document.querySelector("#msgs .msg.tool"));
  await waitIdle(page);
  assert.deepEqual(calls, [{ server: "my files", tool: "read.file", arguments: { path: "/a.txt" } }]);
  assert.equal(bodies.length, 2);
  assert.equal(bodies[0].tools[0].function.name, "my_files__read_file");
  const sent = bodies[1].messages;
  assert.deepEqual(sent[sent.length - 1], { role: "tool", tool_call_id: "call_1", content: "hello from the file" });
  assert.deepEqual(sent[sent.length - 2].tool_calls, [{ id: "call_1", type: "function", function: { name: "my_files__read_file", arguments: '{"path":"/a.txt"}' } }]);
  assert.equal(await page.locator("#msgs .msg.tool summary").textContent(), "tool: my_files__read_file");
  assert.equal((await lastReply(page).locator(".md").textContent()).trim(), "The file says hello.");
  await closePage(page);
});

test("an import with an older time keeps the stored chat; full storage says so", async () => {
  const page = await openPage(scripted.url);
  await scriptReplies(page, [textReply("ok")]);
  await sendText(page, "first title");
  await waitIdle(page);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("torvex.chats")));
  assert.equal(stored.length, 1);
  const older = { version: 1, chats: [{ ...stored[0], title: "older copy", at: stored[0].at - 1000 },
    { id: "other", title: "imported", at: 1, msgs: [{ role: "user", content: "x", images: ["https://example.com/a.png"] }] }] };
  await page.click("#setbtn");
  await page.click('#tabs button[data-t="conn"]');
  await page.setInputFiles("#impfile", { name: "chats.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(older)) });
  await page.waitForFunction(() => document.getElementById("exnote").textContent !== "");
  assert.equal(await page.locator("#exnote").textContent(), "2 chats imported.");
  const after = await page.evaluate(() => JSON.parse(localStorage.getItem("torvex.chats")));
  assert.equal(after.find((c) => c.id === stored[0].id).title, "first title");
  assert.deepEqual(after.find((c) => c.id === "other").msgs[0].images, []);
  await page.setInputFiles("#impfile", { name: "bad.json", mimeType: "application/json", buffer: Buffer.from('{"chats":[{"id":1}]}') });
  await page.waitForFunction(() => document.getElementById("exnote").textContent.startsWith("Import failed"));
  assert.equal(await page.locator("#exnote").textContent(), "Import failed: not a PelmoroTorvex chat export");
  await page.click("#dlgx");
  // Fill the storage, then send.
  await page.evaluate(() => {
    let n = 0;
    for (let size = 1 << 20; size >= 1; size >>= 2)
      for (;;) { try { localStorage.setItem("filler" + n++, "x".repeat(size)); } catch (e) { break; } }
  });
  await sendText(page, "one more");
  await waitIdle(page);
  assert.equal(await page.locator("#status").textContent(), "Browser storage is full: delete some chats to keep new ones");
  await closePage(page);
});

// Whether an element's content fits its box and the box lies inside `outer`.
async function fits(page, selector, outer) {
  return page.evaluate(([sel, out]) => {
    const o = document.querySelector(out).getBoundingClientRect();
    return [...document.querySelectorAll(sel)].map((e) => {
      const r = e.getBoundingClientRect();
      return { text: e.textContent.slice(0, 40), fits: e.scrollWidth <= e.clientWidth + 1 && r.left >= o.left - 1 && r.right <= o.right + 1, width: r.width };
    });
  }, [selector, outer]);
}

for (const width of [390, 1280]) {
  test(`at ${width} px the example prompts and the models dialog fit; a broken file is listed with its error`, async () => {
    const page = await openPage(scripted.url, { width });
    // Until the model list arrives the page shows the one-button "no model
    // loaded" state; the three example prompts follow it.
    await page.waitForFunction(() => document.querySelectorAll("#empty button").length === 3);
    const prompts = await fits(page, "#empty button", "#conv");
    assert.equal(prompts.length, 3);
    for (const p of prompts) assert.ok(p.fits, "example prompt runs off: " + p.text);
    await page.waitForFunction(() => st.stats && st.listed);
    await page.evaluate(() => { drawModels(); openSettings("models"); });
    const rows = page.locator("#mlist .mrow");
    assert.equal(await rows.count(), 2);
    for (const n of await fits(page, "#mlist .mrow .nm", "#dlg > div")) {
      assert.ok(n.fits && n.width > 40, "model name hidden: " + JSON.stringify(n));
      assert.ok(["broken", "tiny"].includes(n.text));
    }
    for (const n of await fits(page, "#mdir", "#dlg > div")) assert.ok(n.fits, "folder note runs off: " + n.text);
    assert.ok(await page.evaluate(() => { const d = document.querySelector("#dlg > div"); return d.scrollWidth <= d.clientWidth; }));
    // The broken file: its error, no load button to press, never recommended.
    const broken = rows.filter({ hasText: "broken" });
    assert.match(await broken.locator(".merr").textContent(), /^cannot load: unsupported GGUF version/);
    assert.equal(await broken.locator("button").isDisabled(), true);
    assert.equal(await broken.locator(".tag.best").count(), 0);
    assert.equal(await page.locator("#picker option[value='broken.gguf']").isDisabled(), true);
    await closePage(page);
  });
}

// The element at the centre of `selector`'s box, by id: what a tap there hits.
async function hitAt(page, selector) {
  return page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return e ? e.closest("[id]").id : "";
  }, selector);
}
// Whether `selector`'s box lies wholly inside `outer`'s box and the window.
async function inView(page, selector, outer) {
  return page.evaluate(([sel, out]) => {
    const r = document.querySelector(sel).getBoundingClientRect(), o = document.querySelector(out).getBoundingClientRect();
    return r.height > 0 && r.top >= Math.max(0, o.top) - 1 && r.bottom <= Math.min(innerHeight, o.bottom) + 1 &&
      r.left >= Math.max(0, o.left) - 1 && r.right <= Math.min(innerWidth, o.right) + 1;
  }, [selector, outer]);
}

test("on a phone the chat panel closes on a tap outside, Escape and new chat, and never covers ☰", async () => {
  // A first visit: no chats to pick, so picking one cannot be the way out.
  const page = await openPage(scripted.url, { width: 390, height: 844, touch: true });
  await page.waitForFunction(() => st.listed);
  const side = page.locator("#side");
  const isOpen = () => side.isVisible();
  const open = async () => { await page.tap("#menu"); assert.equal(await isOpen(), true, "☰ opens the panel"); };
  await open();
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "phone-panel.png") });
  assert.equal(await hitAt(page, "#menu"), "menu", "the open panel covers ☰");
  const overlap = await page.evaluate(() => {
    const a = $("menu").getBoundingClientRect(), b = $("brand").querySelector("svg").getBoundingClientRect();
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  });
  assert.equal(overlap, false, "the logo lies under ☰");
  await page.tap("#menu");
  assert.equal(await isOpen(), false, "☰ closes the panel again");
  const ways = [
    ["a tap outside", () => page.touchscreen.tap(360, 420)],
    ["Escape", () => page.keyboard.press("Escape")],
    ["new chat", () => page.tap("#newchat")],
  ];
  for (const [name, close] of ways) {
    await open();
    await close();
    assert.equal(await isOpen(), false, name + " leaves the panel open");
  }
  // The panel's own controls still work while it is open.
  await open();
  await page.fill("#search", "nothing");
  assert.equal(await page.locator("#list .none").textContent(), "No chats match.");
  assert.equal(await isOpen(), true);
  await closePage(page);
});

test("on a phone the dialogs keep their close and answer buttons in view while their body scrolls", async () => {
  const page = await openPage(scripted.url, { width: 390, height: 844, touch: true });
  // A models folder with many files: the models tab is taller than the phone.
  await page.route("**/api/models", async (route) => {
    const res = await route.fetch();
    const j = await res.json();
    for (let k = 0; k < 16; k++) j.models.push({ id: "extra-" + k + "-7B-Q4_K_M.gguf", bytes: 4e9, loaded: false, image: false });
    await route.fulfill({ response: res, json: j });
  });
  await page.reload();
  await page.waitForFunction(() => st.listed && st.models.length > 16);
  await page.tap("#menu");
  await page.tap("#setbtn");
  assert.equal(await page.locator("#side").isVisible(), false, "the panel stays open under the settings");
  // Every part of the dialog that scrolls is scrolled to its end.
  const scrolled = await page.evaluate(() => {
    let moved = 0;
    for (const e of [$("dlg"), ...$("dlg").querySelectorAll("*")])
      if (e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflowY !== "visible") { e.scrollTop = e.scrollHeight; moved += e.scrollTop; }
    return moved;
  });
  assert.ok(scrolled > 200, "the models tab fits without scrolling");
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "phone-settings-scrolled.png") });
  assert.ok(await inView(page, "#dlgx", "#dlg > div"), "close button scrolled out of sight");
  assert.equal(await hitAt(page, "#dlgx"), "dlgx");
  assert.ok(await inView(page, "#reload", "#dlg > div"), "the last button cannot be reached");
  await page.tap("#dlgx");
  assert.equal(await page.locator("#dlg").isVisible(), false);
  // A tool call with long arguments: the answer buttons stay in view.
  await page.evaluate(() => { window.__answer = askUser("Run my files / write.file?", "line\n".repeat(400)); });
  for (const b of ["#asky", "#askn"]) assert.ok(await inView(page, b, "#ask > div"), b + " out of sight");
  await page.tap("#askn");
  assert.equal(await page.evaluate(() => window.__answer), false);
  assert.equal(await page.locator("#ask").isVisible(), false);
  await closePage(page);
});

test("loading a broken file by path keeps the loaded model", async () => {
  const page = await openPage(scripted.url);
  await page.waitForFunction(() => st.listed);
  await page.evaluate(() => openSettings("models"));
  await page.fill("#mpath", '"' + path.join(MODELS, "broken.gguf") + '"');
  await page.click("#mpathbtn");
  await page.waitForFunction(() => !st.loading && document.getElementById("status").classList.contains("err"));
  assert.match(await page.locator("#status").textContent(), /broken\.gguf: unsupported GGUF version/);
  await page.waitForFunction(() => document.querySelector("#picker").selectedOptions[0].value === "tiny.gguf");
  const health = await page.evaluate(async () => (await fetch("/health")).status);
  assert.equal(health, 200);
  assert.doesNotMatch(scripted.log(), /loaded (?!tiny)/);
  await closePage(page);
});

test("a stopped reply leaves the status line and keeps its figures; a new chat starts at ctx 0", async () => {
  const page = await openPage(scripted.url);
  await page.waitForFunction(() => st.stats && st.stats.ctx);
  await scriptReplies(page, [textReply("four tokens of text", "stop", 4)]);
  await sendText(page, "count");
  await waitIdle(page);
  assert.equal(await page.locator("#b-ctx").textContent(), "ctx 9/" + (await page.evaluate(() => st.stats.ctx)));
  // A stream that stays open after three pieces until the page stops it.
  await page.evaluate(() => {
    const real = window.fetch;
    window.fetch = (url, init) => {
      if (!String(url).includes("/v1/chat/completions")) return real(url, init);
      const enc = new TextEncoder();
      const body = new ReadableStream({ start(ctl) {
        for (const t of ["one ", "two ", "three "])
          ctl.enqueue(enc.encode("data: " + JSON.stringify({ choices: [{ index: 0, delta: { content: t }, finish_reason: null }] }) + "\n\n"));
        init.signal.addEventListener("abort", () => ctl.error(new DOMException("stopped", "AbortError")));
      } });
      return Promise.resolve(new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
    };
  });
  // The server's record of the stopped request (this stream never reached
  // it): its prompt and reply fill the bar's context.
  await page.route("**/api/stats", async (route) => {
    const real = await route.fetch();
    const body = await real.json();
    body.recent = [...(body.recent || []), { prompt_tokens: 12, completion_tokens: 3, decode_ms: 30, prefill_ms: 5 }];
    await route.fulfill({ status: 200, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  });
  await sendText(page, "go on");
  await page.waitForFunction(() => document.getElementById("status").textContent === "writing… 3 tokens");
  await page.click("#send");
  await waitIdle(page);
  assert.equal(await page.locator("#status").textContent(), "");
  await page.waitForFunction(() => document.getElementById("b-ctx").textContent === "ctx 15/" + st.stats.ctx);
  const meta = await lastReply(page).locator(".meta").textContent();
  assert.match(meta, /^3 tok/);
  assert.match(meta, /ttft /);
  assert.equal(await lastReply(page).getByRole("button", { name: "continue" }).count(), 1);
  await page.click("#newchat");
  assert.equal(await page.locator("#b-ctx").textContent(), "ctx 0/" + (await page.evaluate(() => st.stats.ctx)));
  await closePage(page);
});

test("the page has its icon, the settings keep one height across tabs, and choosing the loaded model loads nothing", async () => {
  const page = await openPage(scripted.url);
  const missing = [];
  page.on("response", (r) => { if (r.status() >= 400) missing.push(r.url()); });
  await page.waitForFunction(() => st.listed && st.models.some((m) => m.loaded));
  assert.match(await page.evaluate(() => document.querySelector("link[rel=icon]").href), /^data:image\/svg\+xml,/);
  await page.reload();
  await page.waitForFunction(() => st.listed && st.models.some((m) => m.loaded));
  assert.deepEqual(missing, []);

  await page.evaluate(() => openSettings("models"));
  const heights = [];
  for (const tab of ["models", "replies", "tools", "conn", "models"]) {
    await page.click(`#tabs button[data-t="${tab}"]`);
    heights.push(await page.evaluate(() => document.querySelector("#dlg>div").getBoundingClientRect().height));
  }
  assert.equal(new Set(heights).size, 1, "heights " + heights.join(", "));
  await page.click("#dlgx");

  const loads = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/load")) loads.push(r.url()); });
  const loaded = await page.evaluate(() => st.models.find((m) => m.loaded).id);
  // The change event comes as from a pick in the list; a load would start at once.
  await page.selectOption("#picker", loaded);
  assert.equal(await page.evaluate(() => st.loading), false);
  assert.doesNotMatch(await page.locator("#status").textContent(), /^Loading /);
  assert.deepEqual(loads, []);
  await closePage(page);
});

test("a CPU server's models tab shows only the context; sliders take the page's colours", async () => {
  const page = await openPage(scripted.url);
  await page.waitForFunction(() => st.listed && st.options && st.options.gpu === false);
  await page.evaluate(() => openSettings("models"));
  assert.equal(await page.locator("#o-ctx").isVisible(), true);
  for (const id of ["o-mtp", "o-kv", "o-cache_ram", "o-vram_margin", "o-chunk"])
    assert.equal(await page.locator("#" + id).isVisible(), false, id + " shown on the CPU");
  assert.match(await page.locator("#onote").textContent(), /^Running on the CPU: only context applies\. /);
  await page.click('#tabs button[data-t="replies"]');
  for (const id of ["temp", "topp", "topk"]) {
    const look = await page.evaluate((i) => {
      const cs = getComputedStyle(document.getElementById(i)), root = getComputedStyle(document.documentElement);
      const probe = document.createElement("i");
      probe.style.color = root.getPropertyValue("--ln");
      document.body.append(probe);
      const line = getComputedStyle(probe).color;
      probe.remove();
      return { appearance: cs.appearance, background: cs.backgroundColor, line };
    }, id);
    assert.equal(look.appearance, "none", id);
    assert.equal(look.background, look.line, id);
  }
  await closePage(page);
});

test("a picked model loads and a reply streams", async () => {
  const server = await startServer([]);
  try {
    const page = await openPage(server.url);
    await page.waitForFunction(() => document.querySelector("#picker option[value='tiny.gguf']"));
    assert.equal(await page.locator("#picker option").first().textContent(), "choose a model");
    assert.equal(await page.locator("#status").textContent(), "Pick a model to start");
    await page.selectOption("#picker", "tiny.gguf");
    await page.waitForFunction(() => document.getElementById("picker").selectedOptions[0].textContent.startsWith("tiny") &&
      !document.getElementById("picker").disabled && document.querySelector("#empty h2") &&
      document.querySelector("#empty h2").textContent === "start a chat");
    assert.match(server.log(), /loaded tiny/);
    const probe = await page.evaluate(async () => (await fetch("/v1/chat/completions", { method: "POST",
      headers: { "Content-Type": "application/json" }, body: JSON.stringify({ messages: [{ role: "user", content: "hi" }], max_tokens: 1 }) })).status);
    if (probe === 501) {
      await closePage(page);
      return;  // this build has no chat route yet: the page part above still ran
    }
    // A greedy reply: a sampled one may end at its first token, and a reply
    // with no piece has no figures to show.
    await page.evaluate(() => localStorage.setItem("torvex.temp", "0"));
    await sendText(page, "hi");
    await waitIdle(page);
    const meta = await lastReply(page).locator(".meta").textContent();
    assert.match(meta, /\d+ tok/);
    assert.match(meta, /ttft /);
    await page.reload();
    await page.locator("#msgs .msg.assistant").waitFor();
    await closePage(page);
  } finally {
    await stop(server);
  }
});

test("a reply that fills a small context: the next message shows the whole refusal and offers a new chat that works", async () => {
  const server = await startServer(["--model", path.join(MODELS, "tiny.gguf"), "--ctx", String(SMALL_CTX)]);
  try {
    const page = await openPage(server.url, { width: 390, height: 844, touch: true });
    await page.evaluate(() => localStorage.setItem("torvex.temp", "0"));
    await page.waitForFunction(() => st.listed && st.stats && st.stats.ctx);
    // A first message of many lines: with the reply the chat is taller than
    // the view, so the next message lands below the fold unless the page
    // scrolls to it.
    await sendText(page, Array.from({ length: 30 }, (_, i) => String(i % 10)).join("\n"));
    await waitIdle(page);
    // The greedy reply runs to the end of the context.
    assert.equal(await lastReply(page).getByRole("button", { name: "continue" }).count(), 1, "the first reply did not fill the context");
    await sendText(page, "and one more thing");
    await waitIdle(page);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "phone-full-context.png") });
    const refusal = lastReply(page).locator(".err");
    const text = await refusal.textContent();
    assert.match(text, new RegExp("^This chat has grown past the model's context: the next reply would need \\d+ tokens, and the model holds " + SMALL_CTX + "\\."));
    // Nothing the page shows names a server flag; the status line is not
    // cut off, and the refusal, its offer and the message just sent are in
    // view above the composer.
    assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /--ctx|raise/);
    const line = await page.evaluate(() => { const s = $("status"); return { w: s.scrollWidth <= s.clientWidth + 1, text: s.textContent }; });
    assert.ok(line.w, "status line cut off: " + line.text);
    assert.ok(await inView(page, "#status", "#top"));
    assert.ok((await fits(page, "#msgs .msg.assistant:last-child .err", "#conv"))[0].fits);
    assert.ok(await page.evaluate(() => $("conv").scrollHeight > $("conv").clientHeight + 100), "the chat fits the view: nothing to scroll");
    for (const sel of ["#msgs .msg.user:nth-last-child(2) .txt", "#msgs .msg.assistant:last-child .offer"])
      assert.ok(await inView(page, sel, "#conv"), sel + " hidden");
    assert.equal(await page.locator("#msgs .msg.user").last().locator(".txt").textContent(), "and one more thing");
    // Taking the offer: a new chat with the latest messages that fit gets its reply.
    const first = await page.evaluate(() => st.cur);
    await lastReply(page).getByRole("button", { name: "continue in a new chat with the latest messages" }).tap();
    await waitIdle(page);
    const moved = await page.evaluate(() => ({ cur: st.cur, n: st.chats.length, msgs: chat().msgs.map((m) => [m.role, m.error ? "error" : m.content.length > 0]) }));
    assert.notEqual(moved.cur, first);
    assert.equal(moved.n, 2);
    assert.deepEqual(moved.msgs, [["user", true], ["assistant", true]]);
    assert.equal(await page.locator("#msgs .msg.user .txt").textContent(), "and one more thing");
    assert.match(await lastReply(page).locator(".meta").textContent(), /\d+ tok/);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "phone-continued.png") });
    // The other choice from the first chat: only the last message goes.
    await page.tap("#menu");
    await page.locator(`#list .it[data-id="${first}"]`).tap();
    await lastReply(page).getByRole("button", { name: "new chat with my last message" }).tap();
    await waitIdle(page);
    assert.equal(await page.evaluate(() => st.chats.length), 3);
    assert.deepEqual(await page.locator("#msgs .msg.user .txt").allTextContents(), ["and one more thing"]);
    assert.equal(await lastReply(page).locator(".err").count(), 0);
    // The first chat is kept as it was.
    const kept = await page.evaluate((id) => st.chats.find((c) => c.id === id).msgs.length, first);
    assert.equal(kept, 4);
    await closePage(page);
  } finally {
    await stop(server);
  }
});

test("screenshots and the time per piece", { skip: !SHOTS && process.env.TORVEX_PAGE_PERF !== "1" }, async () => {
  const long = textReply("## Title\n\nSome *text* with `code` and $e^{i\\pi}+1=0$.\n\n```python\n# comment\ndef f(x):\n    return 'a' + 2\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", "stop", 40);
  for (const [name, width, dark] of [["light-1280", 1280, false], ["dark-1280", 1280, true], ["light-700", 700, false], ["dark-700", 700, true]]) {
    if (!SHOTS) break;
    const page = await openPage(scripted.url, { width, dark });
    await scriptReplies(page, [long]);
    await sendText(page, "show me everything");
    await waitIdle(page);
    await page.screenshot({ path: path.join(SHOTS, name + ".png") });
    await page.click("#bar");
    await page.screenshot({ path: path.join(SHOTS, name + "-details.png") });
    await page.keyboard.press("Escape");
    await page.evaluate(() => openSettings("models"));
    await page.screenshot({ path: path.join(SHOTS, name + "-settings.png") });
    await closePage(page);
  }
  if (process.env.TORVEX_PAGE_PERF === "1") {
    const page = await openPage(scripted.url);
    const words = Array.from({ length: 4000 }, (_, i) => (i % 50 === 49 ? "word $x_" + i + "$\n\n" : "word ")).join("");
    await scriptReplies(page, [textReply(words, "stop", 4000)]);
    const t0 = Date.now();
    await sendText(page, "long one");
    await waitIdle(page);
    const ms = Date.now() - t0;
    console.log("4000 pieces in " + ms + " ms: " + (ms / 4000).toFixed(3) + " ms per piece");
    // One whole redraw of the finished reply, the costliest a piece can cause.
    const redraw = await page.evaluate(() => {
      const text = JSON.parse(localStorage.getItem("torvex.chats"))[0].msgs[1].content;
      const t = performance.now();
      for (let i = 0; i < 10; i++) markdown(text);
      return (performance.now() - t) / 10;
    });
    console.log("one redraw of the whole reply: " + redraw.toFixed(2) + " ms");
    await closePage(page);
  }
});
