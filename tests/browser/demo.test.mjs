// web/demo.html in Chromium against the service with the simulated reader:
// what a clerk sees and does, in both languages, at desk and phone widths,
// axe-core clean in every state; and a page from a simulated public origin,
// which needs the browser's local network permission.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import {
  startService, startStaticServer, launchBrowser, removeTemps, resetReader, simulator, cardOnReader,
  toolRuns, until, closedPort, setPermission, webDir, SAM_ID, SAMPLE,
} from "./fixture.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let svc, site, publicSite, context, page, origin;

before(async () => {
  svc = await startService();
  site = await startStaticServer(webDir);
  // The same pages from an address that Chromium is told to take as public.
  // The URL names 127.0.0.1, so the page stays a secure context: it stands
  // for an https site.
  publicSite = await startStaticServer(webDir);
  origin = "http://localhost:" + site.port;
  context = await launchBrowser([`--ip-address-space-overrides=127.0.0.1:${publicSite.port}=public`]);
});

after(async () => {
  if (context) await context.close();
  site?.close();
  publicSite?.close();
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
    if (r.url().includes("/api/ReadMsg") || r.url().includes("/api/GetSAMID")) apiRequests.push(r.resourceType());
  });
});

async function openDemo({ transport = "fetch", port = svc.port, lang = "en", base = origin } = {}) {
  await page.goto(`${base}/demo.html?port=${port}&lang=${lang}`);
  await page.selectOption("#transport", transport);
}

const message = () => page.locator("#message").innerText();

/** The card panel as a person sees it: the fields by label and whether the photo decoded. */
function shownCard() {
  return page.evaluate(() => {
    const fields = {};
    for (const dd of document.querySelectorAll("#fields dd")) fields[dd.previousElementSibling.textContent] = dd.textContent;
    const photo = document.getElementById("photo");
    return {
      visible: !document.getElementById("cardBody").hidden,
      fields,
      photoWidth: !photo.hidden && photo.complete ? photo.naturalWidth : 0,
      images: [...document.querySelectorAll(".images img")].filter((i) => i.offsetParent && i.naturalWidth).length,
    };
  });
}
const EMPTY = { visible: false, fields: {}, photoWidth: 0, images: 0 };

async function readAndWait() {
  await page.click("#readCard");
  await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
  await page.waitForFunction(() => document.getElementById("photo").complete);
}

// ---- reading ---------------------------------------------------------------------

for (const transport of ["fetch", "jsonp"]) {
  test(`a card read through ${transport} is shown with its photo and images`, async () => {
    await openDemo({ transport });
    await readAndWait();
    const card = await shownCard();
    assert.equal(card.fields.Name, SAMPLE.name);
    assert.equal(card.fields["Ethnic group"], "汉");
    assert.equal(card.fields["Card number"], SAMPLE.cardno);
    assert.equal(card.fields["Date of birth"], "1990-03-07");
    assert.equal(card.fields.Valid, "2020-03-15 – 2040-03-15");
    assert.equal(card.photoWidth, 102);
    assert.equal(card.images, 2);
    assert.equal(await message(), "The card was read.");
    assert.deepEqual(apiRequests, [transport === "fetch" ? "fetch" : "script"]);
  });
}

test("the last card goes when a read starts and when it fails; focus stays on Cancel while reading", async () => {
  await openDemo();
  await readAndWait();
  cardOnReader(svc, false);
  simulator(svc, "delay_ms=1500");
  await page.click("#readCard");
  const during = await page.evaluate(() => ({
    focus: document.activeElement.id,
    panelBusy: document.getElementById("cardSection").getAttribute("aria-busy"),
    bodyBusy: document.body.getAttribute("aria-busy"),
    elsewhereBusy: document.querySelectorAll("[aria-busy='true']").length,
    readDisabled: document.getElementById("readCard").disabled,
  }));
  assert.deepEqual(during, { focus: "cancel", panelBusy: "true", bodyBusy: null, elsewhereBusy: 1, readDisabled: true });
  assert.deepEqual(await shownCard(), EMPTY, "emptied when the read starts");
  await page.locator("#message.error").waitFor({ timeout: 20000 });
  assert.deepEqual(await shownCard(), EMPTY, "still empty after the failure");
  assert.match(await message(), /^No card on the reader\. Put the card on the reader and try again\.\nCode: NO_CARD \(-2 \/ 0x80\)$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), "readCard", "focus back on Read card");
  assert.equal(await page.locator("#cardSection").getAttribute("aria-busy"), "false");
});

const errorCases = [
  { what: "the tool fails", knobs: "exit_status=1", words: "The card reader program on this computer failed.", code: "TOOL_FAILED (-1 / -1)" },
  { what: "nothing listens on the port", port: "closed", words: "The card reader service on this computer does not answer.", code: "NETWORK" },
];
for (const c of errorCases) {
  test(`an error in words: ${c.what}`, async () => {
    if (c.knobs) simulator(svc, c.knobs);
    await openDemo({ port: c.port === "closed" ? await closedPort() : svc.port });
    await page.click("#readCard");
    await page.locator("#message.error").waitFor({ timeout: 20000 });
    const text = await message();
    assert.ok(text.startsWith(c.words), text);
    assert.ok(text.endsWith("Code: " + c.code), text);
    assert.ok(await page.locator("#readCard").isEnabled());
  });
}

test("Clear, and clearing after two minutes without any action (unless switched off)", async () => {
  await page.clock.install();
  await openDemo();
  await readAndWait();
  await page.click("#clear");
  assert.deepEqual(await shownCard(), EMPTY);
  assert.equal(await message(), "Cleared.");

  await readAndWait();
  await page.clock.fastForward(119000);
  assert.equal((await shownCard()).visible, true, "still shown before two minutes");
  await page.clock.fastForward(2000);
  assert.deepEqual(await shownCard(), EMPTY);
  assert.equal(await message(), "The card was cleared after 2 minutes without activity.");

  await page.uncheck("#idleClear");
  await readAndWait();
  await page.clock.fastForward(10 * 60000);
  assert.equal((await shownCard()).visible, true, "kept with the option off");
});

test("waiting for a card: the wait time counts only when waiting; the card placed is read; Cancel ends a wait", async () => {
  cardOnReader(svc, false);
  await openDemo();
  assert.ok(await page.locator("#waitTime").isDisabled());
  await page.check("#wait");
  assert.ok(await page.locator("#waitTime").isEnabled());
  await page.fill("#waitTime", "20");
  await page.click("#readCard");
  await until("the tool to wait for the card", () => toolRuns(svc).some((a) => a.join(" ") === "-w -t 20"));
  assert.equal(await message(), "Waiting for a card on the reader…");
  cardOnReader(svc, true);
  await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
  assert.equal((await shownCard()).fields.Name, SAMPLE.name);

  cardOnReader(svc, false);
  await page.click("#readCard");
  await until("the second wait", () => toolRuns(svc).length === 2);
  await page.click("#cancel");
  await page.locator("#message.error").waitFor({ timeout: 5000 });
  assert.match(await message(), /^Cancelled\./);
  assert.deepEqual(await shownCard(), EMPTY);
});

test("the SAM id, and the service's status line", async () => {
  await openDemo();
  await page.locator("#service", { hasText: "simulated reader" }).waitFor({ timeout: 10000 });
  assert.match(await page.locator("#service").innerText(),
    /^Card reader service \S+ · reader tool corvelle-reader \S+ · simulated reader$/);
  await page.click("#readSam");
  await page.locator("#samSection").waitFor({ state: "visible", timeout: 15000 });
  assert.equal(await page.locator("#samId").innerText(), SAM_ID);
});

test("Chinese by the browser's language, English by choice, error messages included", async () => {
  const zh = await context.browser().newPage({ locale: "zh-CN" });
  try {
    await zh.goto(`${origin}/demo.html?port=${svc.port}`);
    assert.equal(await zh.locator("#readCard").innerText(), "读卡");
    assert.equal(await zh.evaluate(() => document.documentElement.lang), "zh-CN");
    cardOnReader(svc, false);
    await zh.click("#readCard");
    await zh.locator("#message.error").waitFor({ timeout: 20000 });
    assert.match(await zh.locator("#message").innerText(), /^读卡器上没有证件，请放好证件后重试。\n代码: NO_CARD/);
    await zh.selectOption("#language", "en");
    assert.equal(await zh.locator("#readCard").innerText(), "Read card");
    assert.match(await zh.locator("#message").innerText(), /^No card on the reader\./);
  } finally {
    await zh.close();
  }
});

test("read each card placed: the switch watches the reader and stops", async () => {
  await openDemo();
  await page.check("#watch");
  await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
  assert.equal((await shownCard()).fields.Name, SAMPLE.name);
  assert.ok(await page.locator("#readCard").isDisabled(), "no manual read while watching");
  await until("a waiting read-once read after the card", () => toolRuns(svc).length >= 2);
  assert.ok(toolRuns(svc).every((a) => a.includes("-o") && a.includes("-t")));
  await page.uncheck("#watch");
  assert.ok(await page.locator("#readCard").isEnabled());
  assert.equal((await shownCard()).fields.Name, SAMPLE.name, "the card read stays until cleared");
});

test("the page works when opened from a file", async () => {
  await page.goto(pathToFileURL(join(webDir, "demo.html")).href + "?lang=en&port=" + svc.port);
  await readAndWait();
  assert.equal((await shownCard()).fields.Name, SAMPLE.name);
});

// ---- a page from a public origin: Local Network Access ----------------------------------

const lnaCases = [
  { what: "an https site, denied", site: () => publicSite, setting: "denied", reads: false },
  { what: "an https site, granted", site: () => publicSite, setting: "granted", reads: true },
];
for (const c of lnaCases) {
  test(`a page from a public origin and local network access: ${c.what}`, async () => {
    const base = `http://127.0.0.1:${c.site().port}`;
    await setPermission(context, "loopback-network", c.setting, base);
    await openDemo({ base });
    await page.click("#readCard");
    if (c.reads) {
      await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
      assert.equal((await shownCard()).fields.Name, SAMPLE.name);
      return;
    }
    await page.locator("#message.error").waitFor({ timeout: 20000 });
    const text = await message();
    assert.ok(text.startsWith("The browser does not let this page use devices on this computer. Allow “local network access”"), text);
    assert.ok(text.endsWith("Code: PERMISSION_DENIED"), text);
    assert.equal(toolRuns(svc).length, 0);
  });
}

// ---- every state at both widths, axe-core clean ---------------------------------------

async function axeViolations() {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const r = await axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] } });
    return r.violations.map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
  });
}

/** What breaks on a narrow screen: sideways scrolling, and the card number broken over lines. */
function layoutFaults(width) {
  return page.evaluate((width) => {
    const faults = [];
    if (document.documentElement.scrollWidth > width) faults.push("page wider than the screen: " + document.documentElement.scrollWidth);
    const no = document.querySelector('dd[data-field="cardno"]');
    if (no && no.getClientRects().length && no.getBoundingClientRect().height > 1.6 * parseFloat(getComputedStyle(no).lineHeight)) {
      faults.push("card number on more than one line");
    }
    return faults;
  }, width);
}

const states = {
  "at start": async () => {},
  "reading": async () => {
    simulator(svc, "delay_ms=3000");
    await page.click("#readCard");
    await page.locator("#cardSection[aria-busy='true']").waitFor();
  },
  "a card shown": readAndWait,
  "an error shown": async () => {
    cardOnReader(svc, false);
    await page.click("#readCard");
    await page.locator("#message.error").waitFor({ timeout: 20000 });
  },
  "the SAM id shown": async () => {
    await page.click("#readSam");
    await page.locator("#samSection").waitFor({ state: "visible", timeout: 15000 });
  },
  "watching with a card shown": async () => {
    await page.check("#watch");
    await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
  },
  "a card shown, in Chinese": async () => {
    await page.selectOption("#language", "zh");
    await readAndWait();
  },
};
for (const width of [1280, 390]) {
  test(`every state at ${width} px is axe-core clean and fits`, async () => {
    await page.setViewportSize({ width, height: 900 });
    for (const [name, reach] of Object.entries(states)) {
      resetReader(svc);
      await openDemo();
      await reach();
      assert.deepEqual(await axeViolations(), [], name);
      assert.deepEqual(await layoutFaults(width), [], name);
      if (name === "reading") await page.click("#cancel");
      if (name.startsWith("watching")) await page.uncheck("#watch");
    }
  });
}

for (const width of [360, 390]) {
  test(`at ${width} px the photo stands above the fields and nothing overflows`, async () => {
    await page.setViewportSize({ width, height: 900 });
    await openDemo();
    await readAndWait();
    const boxes = await page.evaluate(() => {
      const photo = document.getElementById("photo").getBoundingClientRect();
      const fields = document.getElementById("fields").getBoundingClientRect();
      return { photoBottom: photo.bottom, fieldsTop: fields.top };
    });
    assert.ok(boxes.photoBottom <= boxes.fieldsTop, JSON.stringify(boxes));
    assert.deepEqual(await layoutFaults(width), []);
  });
}
