// web/demo.html in Chromium against the service with the simulated reader:
// what a clerk sees and does, in both languages, at desk and phone widths,
// axe-core clean in every state; and a page from a simulated public origin,
// which needs the browser's local network permission.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { join } from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import {
  startService, startStaticServer, launchBrowser, removeTemps, resetReader, simulator, cardOnReader,
  toolRuns, until, closedPort, setPermission, startEmulator, webDir, SAM_ID, SAMPLE,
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

/**
 * Where a PDF draws its images: for every "/Name Do" in a content stream the
 * size, in millimetres, that the current transformation gives the unit
 * square the image fills (q, Q and cm followed; other operators ignored).
 */
function pdfImagePlacements(pdf) {
  const text = pdf.toString("latin1");
  const placed = [];
  for (const m of text.matchAll(/stream\r?\n/g)) {
    const start = m.index + m[0].length;
    const end = text.indexOf("endstream", start);
    let content;
    try {
      content = inflateSync(pdf.subarray(start, end)).toString("latin1");
    } catch {
      continue;  // not a Flate stream (or an image's pixels that are no content)
    }
    if (!/\bDo\b/.test(content)) continue;
    let ctm = [1, 0, 0, 1, 0, 0];
    const stack = [];
    const operands = [];
    for (const token of content.split(/\s+/)) {
      if (token === "q") stack.push(ctm);
      else if (token === "Q") ctm = stack.pop() ?? [1, 0, 0, 1, 0, 0];
      else if (token === "cm") {
        const [a, b, c, d, e, f] = operands.slice(-6).map(Number);
        const [A, B, C, D, E, F] = ctm;
        ctm = [a * A + b * C, a * B + b * D, c * A + d * C, c * B + d * D, e * A + f * C + E, e * B + f * D + F];
      } else if (token === "Do") {
        const mm = (x, y) => (Math.hypot(x, y) * 25.4) / 72;
        placed.push({ name: operands.at(-1), width: mm(ctm[0], ctm[1]), height: mm(ctm[2], ctm[3]) });
      }
      if (/^[a-zA-Z*'"]+$/.test(token)) operands.length = 0;
      else operands.push(token);
    }
  }
  return placed;
}

test("the print button prints the card's two faces at the card's size, 85.6 × 54 mm", async () => {
  await openDemo();
  await readAndWait();
  await page.waitForFunction(() =>
    [...document.querySelectorAll(".images img")].every((i) => i.complete && i.naturalWidth === 428 && i.naturalHeight === 270));
  // The button asks the browser to print; what it prints is the print style sheet's.
  await page.evaluate(() => {
    window.printCalls = 0;
    window.print = () => window.printCalls++;
  });
  await page.click("#printFaces");
  assert.equal(await page.evaluate(() => window.printCalls), 1);

  const pdf = await page.pdf({ format: "A4", preferCSSPageSize: true });
  const images = [...pdf.toString("latin1").matchAll(/\/Subtype\s*\/Image\s*\/Width (\d+)\s*\/Height (\d+)/g)]
    .map((m) => m[1] + "x" + m[2]);
  assert.deepEqual(images, ["428x270", "428x270"], "the PDF holds the two faces and no other picture");
  const placed = pdfImagePlacements(pdf);
  assert.equal(placed.length, 2, JSON.stringify(placed));
  for (const p of placed) {
    assert.ok(Math.abs(p.width - 85.6) < 0.3 && Math.abs(p.height - 54) < 0.3, JSON.stringify(p));
  }
});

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
  // The page's clock keeps running in real time as well, so the check before
  // the two minutes leaves room for a slow machine between the read and it.
  await page.clock.fastForward(110000);
  assert.equal((await shownCard()).visible, true, "still shown before two minutes");
  await page.clock.fastForward(11000);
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

  // Cancel, by the button and by Escape: shown as a neutral note, not as an error.
  cardOnReader(svc, false);
  for (const how of ["button", "Escape"]) {
    const runs = toolRuns(svc).length;
    await page.click("#readCard");
    await until("the next wait", () => toolRuns(svc).length === runs + 1);
    if (how === "button") await page.click("#cancel");
    else await page.keyboard.press("Escape");
    await page.locator("#message", { hasText: "Cancelled." }).waitFor({ timeout: 5000 });
    assert.equal(await message(), "Cancelled.", how);
    assert.equal(await page.locator("#message").getAttribute("class"), "", how);
    assert.deepEqual(await shownCard(), EMPTY);
    assert.ok(await page.locator("#readCard").isEnabled(), how);
  }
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
  assert.ok(toolRuns(svc).every((a) => (a.includes("-o") && a.includes("-t")) || a[0] === "-r"));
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

// ---- the card taken off while watching --------------------------------------------------

const removals = [
  { reader: "simulated", transport: "fetch" },
  { reader: "simulated", transport: "jsonp" },
  { reader: "emulated", transport: "fetch" },
];
for (const { reader, transport } of removals) {
  test(`watching the ${reader} reader through ${transport}: the panel is cleared within 300 ms of the card being lifted`, async () => {
    // The emulated reader: the reader tool speaking the SAM protocol to the
    // emulator, with the card on it while a file exists.
    let own = null, emu = null, lift, putBack, name = SAMPLE.name;
    if (reader === "emulated") {
      own = await startService({}, { simulated: false });
      const cardFile = join(own.prefix, "card.on");
      writeFileSync(cardFile, "");
      emu = await startEmulator(own, ["--card-file=" + cardFile]);
      lift = () => rmSync(cardFile, { force: true });
      putBack = () => writeFileSync(cardFile, "");
      name = "韩测试";
    } else {
      lift = () => cardOnReader(svc, false);
      putBack = () => cardOnReader(svc, true);
    }
    try {
      await openDemo({ transport, port: own ? own.port : svc.port });
      await page.check("#watch");
      await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
      assert.equal((await shownCard()).fields.Name, name);
      if (!own) await until("the removal wait", () => toolRuns(svc).some((a) => a[0] === "-r"));
      // The read let the reader go before its reply came: busy now is the removal wait.
      else await until("the removal wait", async () =>
        (await fetch(`http://127.0.0.1:${own.port}/api/Status`).then((r) => r.json())).busy === "1");
      // The page asks the test to lift the card and notes, on its own clock,
      // when it asked and when the panel went (so the time includes the ask).
      await page.exposeFunction("liftCard", lift);
      const ms = await page.evaluate(() => new Promise((resolve) => {
        const body = document.getElementById("cardBody");
        let asked = 0;
        new MutationObserver(() => {
          if (body.hidden) resolve(performance.now() - asked);
        }).observe(body, { attributes: true });
        asked = performance.now();
        window.liftCard();
      }));
      console.log(`# ${reader} reader, ${transport}: card lifted to panel cleared: ${Math.round(ms)} ms`);
      assert.ok(ms < 300, `cleared ${Math.round(ms)} ms after the card was lifted`);
      assert.deepEqual(await shownCard(), EMPTY);
      assert.equal(await message(), "The card was taken off the reader. Put the next card on the reader.");
      // Put back, it is read again.
      putBack();
      await page.locator("#cardBody").waitFor({ state: "visible", timeout: 20000 });
      assert.equal((await shownCard()).fields.Name, name);
      await page.uncheck("#watch");
    } finally {
      emu?.stop();
      own?.stop();
    }
  });
}

// ---- every state through the mock transport ---------------------------------------------

const mockStates = [
  { what: "a card", steps: "CARD", act: "read", message: "The card was read.", card: true },
  { what: "a card after a busy reader", steps: "BUSY,CARD", act: "read", message: "The card was read after the reader was busy.", card: true },
  { what: "no card", steps: "NO_CARD", act: "read", message: /^No card on the reader\..*\nCode: NO_CARD \(-2\)$/s, error: true },
  { what: "the browser's permission", steps: "PERMISSION_DENIED", act: "read", message: /^The browser does not let this page use devices.*\nCode: PERMISSION_DENIED$/s, error: true },
  { what: "a refused origin", steps: "ORIGIN_REFUSED", act: "read", message: /does not accept requests from this page.*\nCode: ORIGIN_REFUSED$/s, error: true },
  { what: "a cancelled read", steps: "CARD@10000", act: "escape", message: "Cancelled." },
  { what: "watching: a card, then lifted", steps: "CARD,REMOVED@300", act: "watch", message: "The card was taken off the reader. Put the next card on the reader." },
  { what: "watching: a busy reader", steps: "BUSY", act: "watch", message: "Another page is using the card reader; trying again shortly." },
];
for (const c of mockStates) {
  test(`the demo on the mock transport: ${c.what}`, async () => {
    await page.goto(`${origin}/demo.html?lang=en&mock=${c.steps}`);
    await page.locator("#service", { hasText: "simulated reader" }).waitFor({ timeout: 10000 });
    if (c.act === "watch") {
      await page.check("#watch");
      if (c.steps.startsWith("CARD")) await page.locator("#cardBody").waitFor({ state: "visible", timeout: 10000 });
    } else {
      await page.click("#readCard");
      if (c.act === "escape") {
        await page.locator("#cardSection[aria-busy='true']").waitFor();
        await page.keyboard.press("Escape");
      }
    }
    const expected = c.message;
    await until("the message", async () => (typeof expected === "string" ? (await message()) === expected : expected.test(await message())), 10000);
    assert.equal(await page.locator("#message").getAttribute("class"), c.error ? "error" : c.act === "watch" ? "busy" : c.card ? "ok" : "");
    assert.equal((await shownCard()).visible, !!c.card);
    if (c.card) assert.equal((await shownCard()).fields.Name, SAMPLE.name);
    assert.deepEqual(apiRequests, [], "the mock asks no service");
    assert.deepEqual(await axeViolations(), [], c.what);
    if (c.act === "watch") await page.uncheck("#watch");
  });
}
