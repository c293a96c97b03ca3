// The managed policy of corvellewebapi-browser-policy in Debian's Chromium:
// a page from a public origin listed in allowedOrigins reaches the service
// on this machine without the local network access prompt, and without the
// policy the same page gets nothing.
//
// Chromium reads managed policy from /etc/chromium/policies/managed only, so
// the browser runs in a private mount namespace (a user namespace of its own)
// where the policy root of this test is bound over /etc/chromium. Nothing is
// written outside the test's temporary directories.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startService, startStaticServer, launchBrowser, removeTemps, chromiumPath, webDir, SAMPLE } from "./fixture.mjs";

const BLANK_PAGE = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>t</title></head><body></body></html>`;
let svc, publicSite, work;

before(async () => {
  publicSite = await startStaticServer(webDir, { "/blank.html": { type: "text/html; charset=utf-8", body: BLANK_PAGE } });
  svc = await startService({
    listenAddress: "127.0.0.1",
    allowedOrigins: `https://hotel.example, http://127.0.0.1:${publicSite.port}`,
  });
  work = mkdtempSync(join(tmpdir(), "corvelle-policy-"));
});

after(() => {
  publicSite?.close();
  svc?.stop();
  removeTemps();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Chromium with `root`/etc/chromium in place of /etc/chromium. */
function chromiumWithPolicyRoot(root) {
  mkdirSync(join(root, "etc/chromium"), { recursive: true });
  const wrapper = join(work, "chromium-" + Math.random().toString(36).slice(2));
  writeFileSync(wrapper, `#!/bin/sh
exec unshare --user --map-root-user --mount --propagation private \\
  sh -c 'mount --bind "$0" /etc/chromium && exec "$@"' "${root}/etc/chromium" "${chromiumPath}" "$@"
`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

/** A card read from the public page by fetch; what came back, or why not, within 10 s. */
async function readFromPublicPage(context) {
  const page = await context.newPage();
  try {
    await page.goto(`http://127.0.0.1:${publicSite.port}/blank.html`);
    return await page.evaluate(async (port) => {
      const timeout = new Promise((resolve) => setTimeout(() => resolve("no answer"), 10000));
      const read = fetch(`http://127.0.0.1:${port}/api/ReadMsg?NoPhoto=1`)
        .then((r) => r.json())
        .then((card) => card.name, (e) => "failed: " + e.name);
      return Promise.race([read, timeout]);
    }, svc.port);
  } finally {
    await page.close();
  }
}

test("corvellewebapi-browser-policy --write: Chromium lets the listed public page read, without a prompt", async () => {
  const root = join(work, "root");
  const tool = join(svc.prefix, "corvellewebapi-browser-policy");
  const out = execFileSync(tool, ["--dir", svc.prefix, "--root", root, "--write"], { encoding: "utf8" });
  const file = join(root, "etc/chromium/policies/managed/corvellewebapi.json");
  assert.match(out, new RegExp(`wrote ${file}\\n`));
  const origins = ["https://hotel.example", `http://127.0.0.1:${publicSite.port}`];
  assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), { LoopbackNetworkAllowedForUrls: origins });
  assert.deepEqual(JSON.parse(readFileSync(join(root, "etc/opt/chrome/policies/managed/corvellewebapi.json"), "utf8")),
    JSON.parse(readFileSync(file, "utf8")));

  const publicArgs = [`--ip-address-space-overrides=127.0.0.1:${publicSite.port}=public`];
  const managed = await launchBrowser(publicArgs, chromiumWithPolicyRoot(root));
  try {
    assert.equal(await readFromPublicPage(managed), SAMPLE.name);
  } finally {
    await managed.close();
  }

  // The same page and browser without the policy: no read.
  const plain = await launchBrowser(publicArgs, chromiumWithPolicyRoot(join(work, "empty")));
  try {
    assert.notEqual(await readFromPublicPage(plain), SAMPLE.name);
  } finally {
    await plain.close();
  }

  execFileSync(tool, ["--root", root, "--remove"]);
  assert.throws(() => readFileSync(file), { code: "ENOENT" });
});

test("corvellewebapi-browser-policy writes nothing without allowedOrigins", async () => {
  const open = await startService({});
  try {
    const root = join(work, "open-root");
    assert.throws(
      () => execFileSync(join(open.prefix, "corvellewebapi-browser-policy"), ["--dir", open.prefix, "--root", root, "--write"],
        { stdio: "pipe" }),
      (e) => e.status === 2 && /lists no origin/.test(String(e.stderr)));
    assert.throws(() => readFileSync(join(root, "etc/chromium/policies/managed/corvellewebapi.json")), { code: "ENOENT" });
  } finally {
    open.stop();
  }
});
