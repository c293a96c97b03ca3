// The client library in Chromium against the service with the simulated
// reader: both transports, the error names and messages, busy and time-out,
// cancel, JSONP's globals and encoding, two copies on one page, watch with
// removal and its one lock per browser, handlers that throw, and the mock.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { openSync, writeSync, closeSync, constants, rmSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import {
  startService, startStaticServer, launchBrowser, removeTemps, resetReader, simulator, cardOnReader,
  toolRuns, toolProcesses, until, closedPort, webDir, SAM_ID, SAMPLE,
} from "./fixture.mjs";

let svc, site, context, page, origin;

// A page in GBK, as older Chinese systems serve them; its own text is ASCII.
const GBK_PAGE = `<!DOCTYPE html><html><head><meta charset="gbk"><title>gbk</title></head>
<body><script src="corvelle-reader.js"></script></body></html>`;
const BLANK_PAGE = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>t</title></head><body></body></html>`;
const cspPage = (policy) => ({ type: "text/html; charset=utf-8", body: BLANK_PAGE, headers: { "Content-Security-Policy": policy } });

before(async () => {
  svc = await startService();
  site = await startStaticServer(webDir, {
    "/gbk.html": { type: "text/html; charset=GBK", body: GBK_PAGE },
    "/blank.html": { type: "text/html; charset=utf-8", body: BLANK_PAGE },
    "/csp-connect.html": cspPage("default-src 'self'; script-src 'self' 'unsafe-inline'"),
    "/csp-script.html": cspPage("script-src 'self' 'unsafe-inline'"),
  });
  // "localhost" and another port: the page's origin is not the service's.
  origin = "http://localhost:" + site.port;
  context = await launchBrowser();
});

after(async () => {
  if (context) await context.close();
  site?.close();
  svc?.stop();
  removeTemps();
});

let apiRequests;
beforeEach(async () => {
  resetReader(svc);
  if (page) await page.close();
  page = await context.newPage();
  apiRequests = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/")) apiRequests.push({ url: r.url(), type: r.resourceType() });
  });
});

/** Opens a page with the classic script and the module loaded as `window.M`. */
async function openClient(path = "/blank.html") {
  await page.goto(origin + path);
  await page.addScriptTag({ url: "corvelle-reader.js" });
  await page.evaluate(async () => {
    window.M = await import("./corvelle-reader.mjs");
  });
}

// ---- reading ---------------------------------------------------------------------

for (const [transport, resourceType] of [["fetch", "fetch"], ["jsonp", "script"]]) {
  test(`a card through ${transport}: raw members, dates, images as Blob and object URL`, async () => {
    await openClient();
    const got = await page.evaluate(async ({ port, transport }) => {
      const card = await M.createReader({ port, transport }).readCard();
      const blob = card.imageBlob("photo");
      const img = new Image();
      img.src = card.imageUrl("photo");
      await img.decode();
      const again = card.imageUrl("photo") === img.src;
      card.revokeImageUrls();
      return {
        name: card.name, cardno: card.cardno, born: card.born, bornDate: card.bornDate,
        validFrom: card.validFrom, validUntil: card.validUntil, keys: Object.keys(card).length,
        blobType: blob.type, photoWidth: img.naturalWidth, again,
        front: card.imageBlob("front").size > 0, globals: Object.keys(window).filter((k) => k.startsWith("__corvelle")),
      };
    }, { port: svc.port, transport });
    assert.deepEqual(got, {
      name: SAMPLE.name, cardno: SAMPLE.cardno, born: SAMPLE.born, bornDate: "1990-03-07",
      validFrom: "2020-03-15", validUntil: "2040-03-15", keys: 31 + 3,
      blobType: "image/bmp", photoWidth: 102, again: true, front: true, globals: [],
    });
    assert.deepEqual(apiRequests.map((r) => r.type), [resourceType]);
  });
}

test("a busy reader is asked again until it is free; a read that times out is not sent again", async () => {
  simulator(svc, "delay_ms=3000");
  await openClient();
  // Another client holds the reader for 3 s.
  const other = fetch(`http://127.0.0.1:${svc.port}/api/ReadMsg?NoPhoto=1`).then((r) => r.json());
  await until("the other read to start", () => toolRuns(svc).length === 1);
  simulator(svc); // the page's own run needs no delay
  const got = await page.evaluate(async (port) => {
    const retries = [];
    const card = await M.readCard({ port, noPhoto: true, onRetry: (r) => retries.push(r.reply.code) });
    return { name: card.name, retries };
  }, svc.port);
  assert.equal(got.name, SAMPLE.name);
  assert.ok(got.retries.length >= 1 && got.retries.every((c) => c === "-6"), JSON.stringify(got.retries));
  assert.equal((await other).code, "0");
  assert.equal(toolRuns(svc).length, 2, "busy replies ran no tool");

  // Now a read that outlasts its time-out: TIMEOUT, and never sent again.
  simulator(svc, "delay_ms=2500");
  const before = toolRuns(svc).length;
  const code = await page.evaluate(async (port) => {
    try {
      await M.readCard({ port, noPhoto: true, timeoutMargin: 400, busyRetryMs: 0 });
      return "resolved";
    } catch (e) {
      return e.code;
    }
  }, svc.port);
  assert.equal(code, "TIMEOUT");
  simulator(svc);
  await until("the reader to be free", async () =>
    (await fetch(`http://127.0.0.1:${svc.port}/api/GetSAMID`).then((r) => r.json())).code === "0");
  assert.equal(toolRuns(svc).length - before, 2, "one run of the timed-out read, one of the SAM id check");
});

// ---- what a page can act on ---------------------------------------------------

const errorCases = [
  { what: "the tool fails", knobs: "exit_status=1", code: "TOOL_FAILED", replyCode: "-1", retryable: false },
  {
    what: "no reader",
    knobs: 'output={"code":"-4","retcode":"0x01","retmsg":"未找到读卡器，请连接读卡器","errmsg":""}',
    code: "NO_READER", replyCode: "-4", retryable: true,
  },
  { what: "no card", absent: true, code: "NO_CARD", replyCode: "-2", retryable: true },
  { what: "a code nobody knows", knobs: 'output={"code":"-77","retcode":"0x77","retmsg":"x","errmsg":""}', code: "UNKNOWN", replyCode: "-77", retryable: false },
  { what: "tool output that the service cannot decode", knobs: "output=<html>", code: "UNKNOWN", replyCode: "", retryable: false },
  { what: "nothing listens on the port", port: "closed", code: "NETWORK", replyCode: "", retryable: true },
  { what: "port 0", options: { port: 0 }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: "port: 0" },
  { what: "port 65536", options: { port: 65536 }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: "port: 65536" },
  { what: "port 88x", options: { port: "88x" }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: 'port: "88x"' },
  { what: "the old auto transport", options: { transport: "auto" }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: 'transport: "auto"' },
  { what: "waitTime 601", options: { waitTime: 601 }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: "waitTime: 601" },
  { what: "waitTime 1.5", options: { waitTime: 1.5 }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: "waitTime: 1.5" },
  { what: "busyRetryMs -1", options: { busyRetryMs: -1 }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: "busyRetryMs: -1" },
  { what: "a script without the mock", options: { script: ["CARD"] }, code: "BAD_OPTION", replyCode: "", retryable: false, noRequest: true, named: "script: an array" },
];
for (const c of errorCases) {
  test(`an outcome by name, in both languages: ${c.what}`, async () => {
    if (c.knobs) simulator(svc, c.knobs);
    if (c.absent) cardOnReader(svc, false);
    const port = c.port === "closed" ? await closedPort() : svc.port;
    await openClient();
    for (const language of ["en", "zh"]) {
      const got = await page.evaluate(async (options) => {
        try {
          await M.readCard(options);
          return "resolved";
        } catch (e) {
          return {
            isError: e instanceof M.CorvelleReaderError, code: e.code, replyCode: e.replyCode,
            retryable: e.retryable, message: e.message, expected: M.messageFor(e.code, options.language),
          };
        }
      }, { port, language, ...c.options });
      assert.equal(got.isError, true, JSON.stringify(got));
      assert.equal(got.code, c.code);
      assert.equal(got.replyCode, c.replyCode);
      assert.equal(got.retryable, c.retryable);
      // BAD_OPTION ends with the option and the value; the sentence itself is the same.
      assert.equal(got.message, got.expected + (c.named ? " (" + c.named + ")" : ""));
      assert.equal(/[\u4e00-\u9fff]/.test(got.message), language === "zh", got.message);
      assert.doesNotMatch(got.expected, /fetch|JSONP|HTTP|undefined|\(/i);
    }
    if (c.noRequest) assert.equal(apiRequests.length, 0, "no request for options that cannot work");
  });
}

test("the message language follows the browser's unless the page picks one", async () => {
  const zhPage = await context.browser().newPage({ locale: "zh-CN" });
  try {
    await zhPage.goto(origin + "/blank.html");
    await zhPage.addScriptTag({ url: "corvelle-reader.js" });
    const got = await zhPage.evaluate(() => ({
      nav: navigator.language,
      own: CorvelleReader.createReader().language,
      picked: CorvelleReader.createReader({ language: "en" }).language,
    }));
    assert.deepEqual(got, { nav: "zh-CN", own: "zh", picked: "en" });
  } finally {
    await zhPage.close();
  }
});

// ---- JSONP ---------------------------------------------------------------------------

test("30 JSONP calls leave no global behind", async () => {
  await openClient();
  const got = await page.evaluate(async (port) => {
    const before = Object.keys(window).length;
    const reader = M.createReader({ port, transport: "jsonp" });
    const ids = [];
    for (let i = 0; i < 30; i++) ids.push((await reader.getSamId()).retmsg);
    return { added: Object.keys(window).length - before, ids: new Set(ids).size, id: ids[0],
      scripts: document.querySelectorAll("script[src*='/api/']").length, frames: document.querySelectorAll("iframe").length };
  }, svc.port);
  assert.deepEqual(got, { added: 0, ids: 1, id: SAM_ID, scripts: 0, frames: 0 });
  assert.equal(apiRequests.filter((r) => r.type === "script").length, 30);
});

// The service names no charset, so a script read in the GBK page's own
// encoding would garble every Chinese text.
test("a GBK page reads the name through JSONP unchanged", async () => {
  await page.goto(origin + "/gbk.html");
  const got = await page.evaluate(async (port) => {
    const card = await CorvelleReader.readCard({ port, transport: "jsonp", noPhoto: true });
    let message = "";
    try {
      await CorvelleReader.readCard({ port: 0, language: "zh" });
    } catch (e) {
      message = e.message;
    }
    return { charset: document.characterSet, name: card.name, address: card.address, message };
  }, svc.port);
  assert.deepEqual(got, {
    charset: "GBK", name: SAMPLE.name, address: "示例省样板市演示区虚构路88号",
    message: "页面的请求设置有误，请联系页面开发人员。 (port: 0)",
  });
});

// ---- two copies on one page --------------------------------------------------------

test("two copies on one page: the first global stays and instanceof holds across copies", async () => {
  await openClient();
  await page.addScriptTag({ url: "corvelle-reader.js?second" });
  const got = await page.evaluate(async () => {
    const first = window.CorvelleReader;
    const bundled = await import("./corvelle-reader.mjs?copy");
    let fromBundle = null;
    try {
      await bundled.readCard({ port: 70000 });
    } catch (e) {
      fromBundle = e;
    }
    return {
      sameGlobal: first === window.CorvelleReader,
      distinctCopies: bundled.CorvelleReaderError !== first.CorvelleReaderError,
      crossInstanceof: fromBundle instanceof first.CorvelleReaderError && fromBundle instanceof M.CorvelleReaderError,
      plainErrorIsNot: new Error("x") instanceof first.CorvelleReaderError,
      code: fromBundle.code,
    };
  });
  assert.deepEqual(got, { sameGlobal: true, distinctCopies: true, crossInstanceof: true, plainErrorIsNot: false, code: "BAD_OPTION" });
});

// ---- cancel frees the reader -----------------------------------------------------------

for (const transport of ["fetch", "jsonp"]) {
  test(`a cancelled waiting read through ${transport} frees the reader and leaves the next card to the next read`, async () => {
    cardOnReader(svc, false);
    await openClient();
    await page.evaluate(({ port, transport }) => {
      window.ctl = new AbortController();
      window.cancelled = M.createReader({ port, transport })
        .readCard({ readOnce: true, waitTime: 30, signal: ctl.signal })
        .then(() => "resolved", (e) => e.code);
    }, { port: svc.port, transport });
    await until("the tool to wait for the card", () => toolRuns(svc).length === 1);
    assert.equal(await page.evaluate(() => { ctl.abort(); return cancelled; }), "ABORTED");
    await until("no tool process left", () => toolProcesses(svc).length === 0, 5000);
    // The next visitor's card is read by the next read, not by the abandoned run.
    cardOnReader(svc, true);
    const got = await page.evaluate(async (port) => {
      try {
        return (await M.readCard({ port, readOnce: true, noPhoto: true, busyRetryMs: 3000 })).name;
      } catch (e) {
        return e.code;
      }
    }, svc.port);
    assert.equal(got, SAMPLE.name);
    assert.equal(toolRuns(svc).length, 2);
  });
}

// ---- watch -------------------------------------------------------------------------------

const CARD_B = {
  code: "0", retcode: "0x90", retmsg: "读卡成功", errmsg: "", name: "韩测试", sex: "男", nation: "汉",
  born: "19850101", address: "测试省演示市样本路1号", cardno: "990101198501010011",
  userlifeb: "20150101", userlifee: "长期", police: "演示市公安局",
};
const ALREADY_READ = '{"code":"-3","retcode":"0x81","retmsg":"身份证已读取，请重新放卡","errmsg":""}';

/** Opens a FIFO for writing once a tool run has opened it for reading. */
async function fifoWriter(path) {
  let fd = -1;
  await until("a tool run to read the FIFO", () => {
    try {
      fd = openSync(path, constants.O_WRONLY | constants.O_NONBLOCK);
      return true;
    } catch (e) {
      if (e.code !== "ENXIO") throw e;
      return false;
    }
  }, 20000);
  return fd;
}

test("watch reports two different cards placed one after the other, once each", async () => {
  await openClient();
  await page.evaluate((port) => {
    window.cards = [];
    window.errors = [];
    window.stop = new AbortController();
    window.watching = M.createReader({ port }).watch({
      waitTime: 2, noPhoto: true, signal: stop.signal,
      onCard: (c) => cards.push(c.name + " " + c.cardno + " " + c.validUntil),
      onError: (e) => errors.push(e.code),
    }).then(() => "stopped");
  }, svc.port);
  const cards = () => page.evaluate(() => cards.slice());

  // Card A, the simulator's, stays on the reader through two more waiting reads.
  await until("card A", async () => (await cards()).length === 1);
  const afterA = toolRuns(svc).length;
  await until("two more reads", () => toolRuns(svc).length >= afterA + 2);
  assert.equal((await cards()).length, 1);

  // A is taken off; card B is placed: the next run prints B, the runs after it
  // answer as a reader does for a card that was read and stays on.
  cardOnReader(svc, false);
  const fifo = join(svc.reader, "card-b.fifo");
  execFileSync("mkfifo", [fifo]);
  simulator(svc, "output_file=card-b.fifo");
  const fd = await fifoWriter(fifo);
  simulator(svc, "delay_ms=300\noutput=" + ALREADY_READ);
  writeSync(fd, JSON.stringify(CARD_B));
  closeSync(fd);
  await until("card B", async () => (await cards()).length === 2);
  const afterB = toolRuns(svc).length;
  await until("two more reads", () => toolRuns(svc).length >= afterB + 2);

  assert.deepEqual(await cards(), [
    `${SAMPLE.name} ${SAMPLE.cardno} 2040-03-15`,
    `${CARD_B.name} ${CARD_B.cardno} 长期`,
  ]);
  assert.deepEqual(await page.evaluate(() => errors), []);
  // Waiting reads, and after each card waits for its removal.
  assert.ok(toolRuns(svc).every((args) => ["-w -n -o -t 2", "-r 2"].includes(args.join(" "))), JSON.stringify(toolRuns(svc)));
  assert.equal(await page.evaluate(() => { stop.abort(); return watching; }), "stopped");
});

// Two browsers (two profiles) share no lock: they back off from each other.
test("two browsers watching one reader back off instead of fighting", async () => {
  cardOnReader(svc, false);
  await openClient();
  const second = await context.browser().newPage();
  try {
    await second.goto(origin + "/blank.html");
    await second.addScriptTag({ url: "corvelle-reader.js" });
    const start = (port) => {
      window.busy = 0;
      window.stop = new AbortController();
      window.watching = CorvelleReader.createReader({ port }).watch({
        waitTime: 2, signal: stop.signal, onCard: () => {}, onError: (e) => { if (e.code === "BUSY") busy += 1; },
      });
    };
    await page.evaluate(start, svc.port);
    await second.evaluate(start, svc.port);
    await new Promise((r) => setTimeout(r, 5000));
    const busy = (await page.evaluate(() => busy)) + (await second.evaluate(() => busy));
    for (const p of [page, second]) await p.evaluate(() => { stop.abort(); return watching; });
    // Both keep going; in 5 s the loser asks again a handful of times, not hundreds.
    assert.ok(busy >= 1 && busy <= 15, "busy replies: " + busy);
    assert.ok(toolRuns(svc).length >= 2);
  } finally {
    await second.close();
  }
});

// ---- removal, one watcher per browser, manual reads -------------------------------------

/** Starts a watch in `p` recording every callback as window.events. */
function startWatch(p, port) {
  return p.evaluate((port) => {
    window.events = [];
    window.stop = new AbortController();
    const R = window.CorvelleReader;
    window.watching = R.createReader({ port }).watch({
      waitTime: 5, noPhoto: true, signal: stop.signal,
      onCard: (c) => events.push("card " + c.name),
      onRemoved: (c) => events.push("removed " + c.name),
      onError: (e) => events.push("error " + e.code),
      onWaiting: () => events.push("waiting"),
      onWatching: () => events.push("watching"),
    }).then(() => "stopped");
  }, port);
}
const eventsOf = (p) => p.evaluate(() => window.events.slice());

test("watch reports the card lifted, and the same card put back is read again", async () => {
  await openClient();
  await startWatch(page, svc.port);
  await until("the card", async () => (await eventsOf(page)).includes("card " + SAMPLE.name));
  await until("the removal wait", () => toolRuns(svc).some((a) => a[0] === "-r"));
  cardOnReader(svc, false);
  await until("the removal", async () => (await eventsOf(page)).includes("removed " + SAMPLE.name), 5000);
  cardOnReader(svc, true);
  await until("the card again", async () => (await eventsOf(page)).filter((e) => e.startsWith("card")).length === 2);
  assert.equal(await page.evaluate(() => { stop.abort(); return watching; }), "stopped");
  assert.deepEqual(await eventsOf(page), ["watching", "card " + SAMPLE.name, "removed " + SAMPLE.name, "card " + SAMPLE.name]);
  assert.ok(toolRuns(svc).some((a) => a.join(" ") === "-r 5"), JSON.stringify(toolRuns(svc)));
});

// Two pages of one browser: one watches, the other waits and takes over when
// the first stops, closes or hides.
const takeOvers = [
  { how: "stops", end: (p) => p.evaluate(() => { stop.abort(); return watching; }) },
  { how: "closes", end: (p) => p.close() },
  {
    how: "hides",
    end: (p) => p.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { get: () => "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }),
  },
];
for (const c of takeOvers) {
  test(`one watcher per browser: the second page takes over when the first ${c.how}`, async () => {
    const first = await context.newPage();
    const second = await context.newPage();
    const reads = new Map([[first, 0], [second, 0]]);
    for (const p of [first, second]) {
      p.on("request", (r) => { if (r.url().includes("/api/ReadMsg")) reads.set(p, reads.get(p) + 1); });
      await p.goto(origin + "/blank.html");
      await p.addScriptTag({ url: "corvelle-reader.js" });
    }
    try {
      await startWatch(first, svc.port);
      await until("the first to watch", async () => (await eventsOf(first)).includes("card " + SAMPLE.name));
      await startWatch(second, svc.port);
      await until("the second to wait", async () => (await eventsOf(second)).includes("waiting"));
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(reads.get(second), 0, "the waiting page sends nothing");
      assert.deepEqual(await eventsOf(second), ["waiting"]);
      rmSync(join(svc.reader, "card.read"), { force: true }); // the card counts as new for the next watcher
      await c.end(first);
      await until("the second to watch", async () => (await eventsOf(second)).includes("card " + SAMPLE.name), 15000);
      assert.deepEqual((await eventsOf(second)).slice(0, 3), ["waiting", "watching", "card " + SAMPLE.name]);
      await second.evaluate(() => { stop.abort(); return watching; });
    } finally {
      if (!first.isClosed()) await first.close();
      await second.close();
    }
  });
}

test("a manual read from the watching page pauses the watch instead of getting BUSY", async () => {
  await openClient();
  await startWatch(page, svc.port);
  await until("the card", async () => (await eventsOf(page)).includes("card " + SAMPLE.name));
  await until("the removal wait", () => toolRuns(svc).some((a) => a[0] === "-r"));
  const got = await page.evaluate(async (port) => {
    const t0 = performance.now();
    let retries = 0;
    const card = await CorvelleReader.readCard({ port, noPhoto: true, onRetry: () => { retries += 1; } });
    return { name: card.name, ms: performance.now() - t0, retries };
  }, svc.port);
  assert.equal(got.name, SAMPLE.name);
  assert.ok(got.ms < 3000, JSON.stringify(got));
  // The watch goes on afterwards: another removal wait starts.
  const runs = toolRuns(svc).length;
  await until("the watch to go on", () => toolRuns(svc).slice(runs).some((a) => a[0] === "-w" || a[0] === "-r"));
  assert.equal(await page.evaluate(() => { stop.abort(); return watching; }), "stopped");
  assert.ok(!(await eventsOf(page)).some((e) => e.startsWith("error")), JSON.stringify(await eventsOf(page)));
});

// ---- handlers that throw ---------------------------------------------------------------

const throwingHandlers = [
  { handler: "onCard", script: ["CARD", "REMOVED"], until: "removed" },
  { handler: "onRemoved", script: ["CARD", "REMOVED", "CARD"], until: "card2" },
  { handler: "onError", script: ["READER_ERROR", "CARD"], until: "card1" },
  { handler: "onWatching", script: ["CARD"], until: "card1" },
  { handler: "onRetry", script: ["BUSY", "CARD"], until: "read" },
];
for (const c of throwingHandlers) {
  test(`a handler that throws is reported and the client goes on: ${c.handler}`, async () => {
    await openClient();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const got = await page.evaluate(async ({ handler, script, until }) => {
      const seen = [];
      const boom = (what) => () => {
        seen.push(what);
        if (what === handler) throw new Error("boom in " + handler);
      };
      const reader = M.createReader({ transport: "mock", script, onRetry: boom("onRetry") });
      if (handler === "onRetry") {
        const card = await reader.readCard({ busyRetryMs: 3000 });
        seen.push("read " + card.name);
        return seen;
      }
      const stop = new AbortController();
      let cards = 0;
      await reader.watch({
        waitTime: 1, signal: stop.signal,
        onCard: () => {
          cards += 1;
          boom("onCard")();
          if (until === "card" + cards) stop.abort();
        },
        onRemoved: () => {
          boom("onRemoved")();
          if (until === "removed") stop.abort();
        },
        onError: boom("onError"),
        onWatching: boom("onWatching"),
      });
      return seen;
    }, c);
    await until("the page error", () => errors.length > 0, 3000);
    assert.deepEqual(errors, ["boom in " + c.handler]);
    assert.ok(got.includes(c.handler), JSON.stringify(got));
  });
}

// ---- errors that tell what is wrong ------------------------------------------------------

/** A server of another kind on a port of its own: `answer(req, res)`. */
function otherServer(answer) {
  return new Promise((resolve) => {
    const server = http.createServer(answer).listen(0, "127.0.0.1", () =>
      resolve({ port: server.address().port, close: () => server.close() }));
  });
}
const policyCases = [
  {
    what: "the page's policy forbids fetch to the service", path: "/csp-connect.html", transport: "fetch",
    policy: "default-src 'self'; script-src 'self' 'unsafe-inline'", code: "BLOCKED_BY_PAGE_POLICY", directive: /^connect-src http:\/\/127\.0\.0\.1:\d+$/,
  },
  {
    what: "the page's policy forbids the JSONP script", path: "/csp-script.html", transport: "jsonp",
    policy: "script-src 'self' 'unsafe-inline'", code: "BLOCKED_BY_PAGE_POLICY", directive: /^script-src(-elem)? http:\/\/127\.0\.0\.1:\d+$/,
  },
  { what: "another server answers, allowing cross-origin reads", other: (q, r) => r.writeHead(404, { "Access-Control-Allow-Origin": "*", "Content-Type": "text/html" }).end("<h1>Not here</h1>"), code: "NOT_THIS_SERVICE" },
  { what: "another server answers JSON that is not the service's", other: (q, r) => r.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" }).end('{"ok":true}'), code: "NOT_THIS_SERVICE" },
  { what: "an AbortSignal.timeout() runs out", timeoutSignal: 500, code: "TIMEOUT", cause: "TimeoutError" },
];
for (const c of policyCases) {
  test(`an honest error: ${c.what}`, async () => {
    let other = null;
    let path = "/blank.html";
    if (c.policy) {
      path = c.path;
    }
    if (c.other) other = await otherServer(c.other);
    if (c.timeoutSignal) cardOnReader(svc, false);
    try {
      await page.goto(origin + path);
      await page.addScriptTag({ url: "corvelle-reader.js" });
      const got = await page.evaluate(async ({ port, transport, timeoutSignal }) => {
        try {
          await CorvelleReader.readCard({
            port, transport, language: "en", busyRetryMs: 0,
            waitTime: timeoutSignal ? 30 : undefined, signal: timeoutSignal ? AbortSignal.timeout(timeoutSignal) : undefined,
          });
          return "resolved";
        } catch (e) {
          return { code: e.code, directive: e.directive || "", message: e.message, cause: e.cause ? e.cause.name : "" };
        }
      }, { port: other ? other.port : svc.port, transport: c.transport || "fetch", timeoutSignal: c.timeoutSignal });
      assert.equal(got.code, c.code, JSON.stringify(got));
      if (c.directive) {
        assert.match(got.directive, c.directive);
        assert.ok(got.message.endsWith("(" + got.directive + ")"), got.message);
      }
      if (c.cause) assert.equal(got.cause, c.cause);
      if (c.policy || c.timeoutSignal) {
        await until("no tool process left", () => toolProcesses(svc).length === 0, 5000);
        assert.equal(toolRuns(svc).length, c.timeoutSignal ? 1 : 0);
      }
    } finally {
      other?.close();
    }
  });
}
