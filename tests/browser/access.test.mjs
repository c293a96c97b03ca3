// Who may read a card when the operator narrows it: the service with
// "allowedOrigins" naming one page origin and "listenAddress" 127.0.0.1, and
// pages of that origin and of another one in Chromium.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import {
  startService, startStaticServer, launchBrowser, removeTemps, resetReader, toolRuns, webDir, SAMPLE,
} from "./fixture.mjs";

let svc, allowedSite, otherSite, context, page;
const BLANK_PAGE = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>t</title></head><body></body></html>`;
const extra = { "/blank.html": { type: "text/html; charset=utf-8", body: BLANK_PAGE } };

before(async () => {
  allowedSite = await startStaticServer(webDir, extra);
  otherSite = await startStaticServer(webDir, extra);
  svc = await startService({
    listenAddress: "127.0.0.1",
    allowedOrigins: `https://hotel.example, http://localhost:${allowedSite.port}`,
  });
  context = await launchBrowser();
});

after(async () => {
  if (context) await context.close();
  allowedSite?.close();
  otherSite?.close();
  svc?.stop();
  removeTemps();
});

beforeEach(async () => {
  resetReader(svc);
  if (page) await page.close();
  page = await context.newPage();
});

async function openOn(site) {
  await page.goto(`http://localhost:${site.port}/blank.html`);
  await page.addScriptTag({ url: "corvelle-reader.js" });
}

async function readThroughClient(transport) {
  return page.evaluate(async ({ port, transport }) => {
    try {
      return (await CorvelleReader.readCard({ port, transport, noPhoto: true, language: "en" })).name;
    } catch (e) {
      return { code: e.code, words: e.message === CorvelleReader.messageFor(e.code, "en") };
    }
  }, { port: svc.port, transport });
}

const cases = [
  { site: "allowed", transport: "fetch", expect: SAMPLE.name },
  { site: "allowed", transport: "jsonp", expect: SAMPLE.name },
  { site: "other", transport: "fetch", expect: { code: "ORIGIN_REFUSED", words: true } },
  { site: "other", transport: "jsonp", expect: { code: "ORIGIN_REFUSED", words: true } },
];
for (const c of cases) {
  test(`allowedOrigins: a page of the ${c.site} origin through ${c.transport}`, async () => {
    await openOn(c.site === "allowed" ? allowedSite : otherSite);
    assert.deepEqual(await readThroughClient(c.transport), c.expect);
    assert.equal(toolRuns(svc).length, c.site === "allowed" ? 1 : 0, "the reader is used for listed origins only");
  });
}

test("allowedOrigins: a script without referrer from another origin gets nothing; curl still reads", async () => {
  await openOn(otherSite);
  const outcome = await page.evaluate((port) => new Promise((resolve) => {
    window.steal = (record) => resolve({ stolen: record.name });
    const s = document.createElement("script");
    s.referrerPolicy = "no-referrer";
    s.onerror = () => resolve({ stolen: null });
    s.onload = () => setTimeout(() => resolve({ stolen: "loaded without calling back" }), 0);
    s.src = `http://127.0.0.1:${port}/api/ReadMsg?NoPhoto=1&callback=steal`;
    document.head.appendChild(s);
  }), svc.port);
  assert.deepEqual(outcome, { stolen: null });
  assert.equal(toolRuns(svc).length, 0);
  // A client without Origin and Sec-Fetch-Site, as curl.
  const reply = await fetch(`http://127.0.0.1:${svc.port}/api/ReadMsg?NoPhoto=1`).then((r) => r.json());
  assert.equal(reply.name, SAMPLE.name);
});

function connects(host) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port: svc.port });
    socket.setTimeout(5000);
    socket.on("connect", () => { socket.destroy(); resolve("connected"); });
    socket.on("error", (e) => resolve(e.code));
    socket.on("timeout", () => { socket.destroy(); resolve("timeout"); });
  });
}

test("listenAddress 127.0.0.1: another local address is refused", async () => {
  assert.equal(await connects("127.0.0.1"), "connected");
  assert.equal(await connects("127.0.0.2"), "ECONNREFUSED");
  assert.match(svc.output(), new RegExp(`http server started on 127\\.0\\.0\\.1:${svc.port}\\n`));
});
