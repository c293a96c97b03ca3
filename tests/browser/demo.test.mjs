// Real-browser tests of web/demo.html and web/corvelle-reader.js: Debian's
// chromium, headless, driven by playwright-core; the page is served from its
// own origin by a small static server; the service is this build tree's
// install in a temporary directory, with the simulated reader.
//
// Environment (set by CMakeLists.txt): CORVELLE_BUILD_DIR, CORVELLE_WEB_DIR,
// CORVELLE_CHROMIUM.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, existsSync, readFileSync, readFile } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, normalize, sep } from "node:path";
import http from "node:http";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const buildDir = process.env.CORVELLE_BUILD_DIR;
const webDir = process.env.CORVELLE_WEB_DIR;
const chromiumPath = process.env.CORVELLE_CHROMIUM || "/usr/bin/chromium";
const SAM_ID = "99.01-20240101-0000012345-0123456789";

let prefix, reader, service, servicePort, staticServer, pageOrigin, userDataDir, context, page;
let serviceOutput = "";

// ---- the installed service --------------------------------------------------

function startService() {
  prefix = mkdtempSync(join(tmpdir(), "corvelle-browser-"));
  execFileSync("cmake", ["--install", buildDir, "--prefix", prefix], { stdio: "ignore" });
  reader = join(prefix, "reader");
  writeFileSync(join(prefix, "config", "config.json"), '{"serverPort":"0"}');
  service = spawn(join(prefix, "corvellewebapi"), [], {
    cwd: prefix,
    env: { ...process.env, CORVELLE_READER_SIM: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no start line:\n" + serviceOutput)), 20000);
    const onData = (chunk) => {
      serviceOutput += chunk;
      const m = /http server started on \[::\]:(\d+)\n/.exec(serviceOutput);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    service.stdout.on("data", onData);
    service.stderr.on("data", onData);
    service.on("exit", (code) => reject(new Error("service exited " + code + ":\n" + serviceOutput)));
  });
}

// The simulator's knobs and card state, in the tool's working directory.
function simulator(conf) {
  const file = join(reader, "simulator.conf");
  if (conf) writeFileSync(file, conf + "\n");
  else rmSync(file, { force: true });
}
function cardOnReader(on) {
  const file = join(reader, "card.absent");
  if (on) rmSync(file, { force: true });
  else writeFileSync(file, "");
}
function toolRuns() {
  const file = join(reader, "args.log");
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

async function until(what, predicate, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
}

// ---- the page's own origin -------------------------------------------------

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript" };

function startStaticServer() {
  staticServer = http.createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(webDir, path);
    if (req.method !== "GET" || !file.startsWith(webDir + sep) || !TYPES[extname(file)]) {
      res.writeHead(404).end();
      return;
    }
    readFile(file, (err, data) => {
      if (err) return res.writeHead(404).end();
      res.writeHead(200, { "Content-Type": TYPES[extname(file)], "Cache-Control": "no-store" }).end(data);
    });
  });
  return new Promise((resolve) => staticServer.listen(0, "127.0.0.1", () => resolve(staticServer.address().port)));
}

// ---- the browser ------------------------------------------------------------

before(async () => {
  servicePort = await startService();
  // "localhost" and another port: the page's origin is not the service's.
  pageOrigin = "http://localhost:" + (await startStaticServer());
  userDataDir = mkdtempSync(join(tmpdir(), "corvelle-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
});

after(async () => {
  if (context) await context.close();
  if (staticServer) staticServer.close();
  if (service) service.kill("SIGKILL");
  for (const dir of [prefix, userDataDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

let apiRequests;
beforeEach(async () => {
  simulator("args_file=args.log");
  rmSync(join(reader, "args.log"), { force: true });
  cardOnReader(true);
  rmSync(join(reader, "card.read"), { force: true });
  if (page) await page.close();
  page = await context.newPage();
  apiRequests = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/")) apiRequests.push({ url: r.url(), type: r.resourceType() });
  });
});

async function openDemo(transport = "auto", port = servicePort) {
  await page.goto(`${pageOrigin}/demo.html?port=${port}`);
  await page.selectOption("#transport", transport);
}

async function status() {
  return page.locator("#status").innerText();
}

// The card section as a person sees it: the name and whether each image decoded.
async function shownCard() {
  await page.locator("#cardSection").waitFor({ state: "visible", timeout: 30000 });
  return page.evaluate(() => {
    const decoded = (id) => {
      const img = document.getElementById(id);
      return !img.hidden && img.complete && img.naturalWidth > 0 ? img.naturalWidth : 0;
    };
    return {
      name: document.querySelector('dd[data-field="name"]')?.textContent,
      cardno: document.querySelector('dd[data-field="cardno"]')?.textContent,
      born: document.querySelector('dd[data-field="born"]')?.textContent,
      photoWidth: decoded("photo"),
      frontWidth: decoded("frontImg"),
      backWidth: decoded("backImg"),
      retries: Number(document.getElementById("cardSection").dataset.retries),
    };
  });
}

// ---- the tests --------------------------------------------------------------

for (const [transport, resourceType] of [["fetch", "fetch"], ["jsonp", "script"]]) {
  test(`a card read through ${transport} shows the name and a photo that decodes`, async () => {
    await openDemo(transport);
    await page.click("#readCard");
    const card = await shownCard();
    assert.equal(card.name, "林样例");
    assert.equal(card.cardno, "990101199003070023");
    assert.equal(card.born, "1990-03-07");
    assert.equal(card.photoWidth, 102);
    assert.equal(card.frontWidth, 428);
    assert.equal(card.backWidth, 428);
    assert.match(await status(), /The card was read\./);
    assert.deepEqual(apiRequests.map((r) => r.type), [resourceType]);
    if (transport === "jsonp") assert.match(apiRequests[0].url, /[?&]callback=__corvelleReader_\d+_\d+/);
  });
}

test("a read while another is in progress is retried and succeeds", async () => {
  simulator("args_file=args.log\ndelay_ms=3000");
  await openDemo("fetch");
  // Another client holds the reader for 3 s.
  const other = fetch(`http://127.0.0.1:${servicePort}/api/ReadMsg?NoPhoto=1`).then((r) => r.json());
  await until("the other read to start", () => toolRuns().length === 1);
  await page.click("#readCard");
  await page.locator("#status.busy", { hasText: "busy with another request" }).waitFor({ timeout: 5000 });
  // The other run has read its knobs; the page's own run needs no delay.
  simulator("args_file=args.log");
  const card = await shownCard();
  assert.equal(card.name, "林样例");
  assert.ok(card.retries >= 1, "retries: " + card.retries);
  assert.match(await status(), /after the reader was busy/);
  assert.equal((await other).code, "0");
  assert.equal(toolRuns().length, 2, "the busy replies ran no tool");
  assert.ok(apiRequests.length >= 2);
});

const errorCases = [
  { what: "the tool fails", conf: "exit_status=1", code: "-1", words: "The reader tool could not be run" },
  {
    what: "no reader attached",
    conf: 'output={"code":"-4","retcode":"0x01","retmsg":"未找到读卡器，请连接读卡器","errmsg":""}',
    code: "-4 / 0x01",
    words: "No card reader found: connect the card reader.",
  },
  {
    what: "no card on the reader",
    absent: true,
    code: "-2 / 0x80",
    words: "No card on the reader: put the card on the reader and try again.",
  },
  { what: "the service is not running", port: 1, code: "NETWORK", words: "cannot be reached" },
];
for (const c of errorCases) {
  test(`an error is shown in words: ${c.what}`, async () => {
    if (c.conf) simulator("args_file=args.log\n" + c.conf);
    if (c.absent) cardOnReader(false);
    await openDemo("auto", c.port ?? servicePort);
    await page.click("#readCard");
    await page.locator("#status.error").waitFor({ timeout: 20000 });
    const text = await status();
    assert.ok(text.includes(c.words), text);
    assert.ok(text.includes("(" + c.code), text);
    assert.ok(await page.locator("#cardSection").isHidden());
    assert.ok(await page.locator("#readCard").isEnabled(), "the page left its busy state");
  });
}

test("a read with a wait time resolves when the card is put on the reader", async () => {
  cardOnReader(false);
  await openDemo("fetch");
  await page.check("#wait");
  await page.fill("#waitTime", "20");
  await page.click("#readCard");
  await until("the tool to wait for the card", () => toolRuns().some((l) => l.includes('"-t","20"')));
  await new Promise((r) => setTimeout(r, 700));
  assert.match(await status(), /Waiting for a card/);
  assert.ok(await page.locator("#readCard").isDisabled(), "busy while waiting");
  cardOnReader(true);
  const card = await shownCard();
  assert.equal(card.name, "林样例");
});

test("a waiting read can be cancelled", async () => {
  cardOnReader(false);
  await openDemo("fetch");
  await page.check("#wait");
  await page.click("#readCard");
  await until("the tool to wait for the card", () => toolRuns().length === 1);
  await page.click("#cancel");
  await page.locator("#status.error", { hasText: "The request was cancelled." }).waitFor({ timeout: 5000 });
  assert.ok(await page.locator("#readCard").isEnabled());
});

test("the SAM id button, and the client loaded as an ES module", async () => {
  await openDemo("auto");
  await page.click("#readSam");
  await page.locator("#samSection").waitFor({ state: "visible", timeout: 15000 });
  assert.equal(await page.locator("#samId").innerText(), SAM_ID);
  const viaModule = await page.evaluate(async (port) => {
    const m = await import("./corvelle-reader.mjs");
    const rec = await m.getSamId({ port, transport: "jsonp" });
    let err = null;
    try {
      await m.readCard({ port, waitTime: 601 });
    } catch (e) {
      err = { isClass: e instanceof m.CorvelleReaderError, code: e.code };
    }
    return { retmsg: rec.retmsg, err };
  }, servicePort);
  assert.deepEqual(viaModule, { retmsg: SAM_ID, err: { isClass: true, code: "BAD_OPTION" } });
});

test("a request times out after the wait time plus the margin", async () => {
  simulator("args_file=args.log\ndelay_ms=2500");
  await openDemo("fetch");
  const outcome = await page.evaluate(async (port) => {
    const started = Date.now();
    try {
      await window.CorvelleReader.readCard({ port, noPhoto: true, timeoutMargin: 400, busyRetryMs: 0 });
      return { code: "resolved" };
    } catch (e) {
      return { code: e.code, ms: Date.now() - started };
    }
  }, servicePort);
  assert.equal(outcome.code, "TIMEOUT");
  assert.ok(outcome.ms >= 350 && outcome.ms < 2000, "timed out after " + outcome.ms + " ms");
  // The service finishes that read by itself; wait until the reader is free.
  simulator("args_file=args.log");
  await until("the reader to be free", async () => {
    const r = await fetch(`http://127.0.0.1:${servicePort}/api/GetSAMID`).then((x) => x.json());
    return r.code === "0";
  });
});

test("the page works when opened from a file", async () => {
  await page.goto(pathToFileURL(join(webDir, "demo.html")).href + "?port=" + servicePort);
  await page.click("#readSam");
  await page.locator("#samSection").waitFor({ state: "visible", timeout: 15000 });
  assert.equal(await page.locator("#samId").innerText(), SAM_ID);
  assert.equal(apiRequests[0].type, "fetch", "fetch works from a file's null origin");
});
