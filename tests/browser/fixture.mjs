// What every browser test file needs: the service installed from this build
// tree into a temporary directory and run with the simulated reader, static
// servers for the pages' own origins, and Debian's chromium driven by
// playwright-core.
//
// Environment (set by CMakeLists.txt): CORVELLE_BUILD_DIR, CORVELLE_WEB_DIR,
// CORVELLE_CHROMIUM.
import { spawn, execFileSync } from "node:child_process";
import {
  mkdtempSync, writeFileSync, rmSync, existsSync, readFileSync, readFile, readdirSync, readlinkSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, normalize, sep } from "node:path";
import http from "node:http";
import net from "node:net";
import { chromium } from "playwright-core";

export const buildDir = process.env.CORVELLE_BUILD_DIR;
export const webDir = process.env.CORVELLE_WEB_DIR;
export const chromiumPath = process.env.CORVELLE_CHROMIUM || "/usr/bin/chromium";
export const SAM_ID = "99.01-20240101-0000012345-0123456789";
export const SAMPLE = { name: "林样例", cardno: "990101199003070023", born: "19900307" };

const temps = [];
function tempDir(tag) {
  const dir = mkdtempSync(join(tmpdir(), "corvelle-" + tag + "-"));
  temps.push(dir);
  return dir;
}

// ---- the installed service -----------------------------------------------------

/**
 * Installs and starts the service; `config` adds members to config.json;
 * `simulated: false` leaves the reader tool's simulator off (for the
 * emulated reader). Resolves with { port, prefix, reader, output(), stop() }.
 */
export async function startService(config = {}, { simulated = true } = {}) {
  const prefix = tempDir("svc");
  execFileSync("cmake", ["--install", buildDir, "--prefix", prefix], { stdio: "ignore" });
  const reader = join(prefix, "reader");
  writeFileSync(join(prefix, "config", "config.json"), JSON.stringify({ serverPort: "0", ...config }));
  const env = { ...process.env, CORVELLE_READER_SIM: simulated ? "1" : "0" };
  delete env.RUNTIME_DIRECTORY; // the read-once mark stays in reader/, where the tests look
  const child = spawn(join(prefix, "corvellewebapi"), [], { cwd: prefix, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no start line:\n" + output)), 30000);
    const onData = (chunk) => {
      output += chunk;
      const m = /http server started on (?:\[[^\]]*\]|[^\s\[\]]+):(\d+)\n/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error("service exited " + code + ":\n" + output)));
  });
  child.removeAllListeners("exit");
  return {
    port,
    prefix,
    reader,
    output: () => output,
    stop: () => child.kill("SIGKILL"),
  };
}

/**
 * The emulated reader (tests/reader/emu/sam_emulator) on a pseudo-terminal,
 * named in the service's reader/reader.conf; `args` are the emulator's.
 * Resolves with { stop() }.
 */
export async function startEmulator(svc, args = []) {
  const child = spawn(join(buildDir, "tests", "reader", "sam_emulator"), args, { stdio: ["pipe", "pipe", "inherit"] });
  const pty = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the emulator named no terminal")), 10000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    child.on("exit", (code) => reject(new Error("the emulator exited " + code)));
  });
  child.removeAllListeners("exit");
  writeFileSync(join(svc.reader, "reader.conf"), "port = " + pty + "\n");
  // It runs while its standard input stays open.
  return { stop: () => child.stdin.end() };
}

/** The simulator's knobs (reader/simulator.conf); args_file=args.log is always set. */
export function simulator(svc, conf = "") {
  writeFileSync(join(svc.reader, "simulator.conf"), "args_file=args.log\n" + conf + "\n");
}
/** The simulated card on or off the reader. */
export function cardOnReader(svc, on) {
  const file = join(svc.reader, "card.absent");
  if (on) rmSync(file, { force: true });
  else writeFileSync(file, "");
}
/** Puts the simulated reader back: the card on it, never read, default knobs, no runs logged. */
export function resetReader(svc) {
  simulator(svc);
  rmSync(join(svc.reader, "args.log"), { force: true });
  rmSync(join(svc.reader, "card.read"), { force: true });
  cardOnReader(svc, true);
}
/** The argument words of each tool run so far. */
export function toolRuns(svc) {
  const file = join(svc.reader, "args.log");
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
}
/** Processes (bash and the tool) running in the service's reader directory. */
export function toolProcesses(svc) {
  const found = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readlinkSync(`/proc/${pid}/cwd`) === svc.reader) found.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return found;
}

export async function until(what, predicate, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A TCP port on 127.0.0.1 that nothing listens on. */
export function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- the pages' own origins ----------------------------------------------------

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
};

/**
 * Serves `dir` on 127.0.0.1 (GET only, no listing); `extra` maps a path to
 * { type, body, headers } for pages made by a test. Resolves with { port, close() }.
 */
export function startStaticServer(dir, extra = {}) {
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, "http://x").pathname;
    if (extra[pathname]) {
      const { type, body, headers } = extra[pathname];
      res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store", ...headers }).end(body);
      return;
    }
    const file = join(dir, normalize(decodeURIComponent(pathname)));
    if (req.method !== "GET" || !file.startsWith(dir + sep) || !TYPES[extname(file)]) {
      res.writeHead(404).end();
      return;
    }
    readFile(file, (err, data) => {
      if (err) return res.writeHead(404).end();
      res.writeHead(200, { "Content-Type": TYPES[extname(file)], "Cache-Control": "no-store" }).end(data);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ port: server.address().port, close: () => server.close() })));
}

// ---- the browser ----------------------------------------------------------------

/**
 * Headless chromium; `args` adds switches, `executable` replaces the browser
 * (a wrapper that starts it). Resolves with the persistent context.
 */
export async function launchBrowser(args = [], executable = chromiumPath) {
  return chromium.launchPersistentContext(tempDir("chromium"), {
    executablePath: executable,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...args,
    ],
  });
}

/**
 * Sets a permission of `origin` through the DevTools protocol ("granted",
 * "denied", "prompt"). The setting lasts as long as the session that made it,
 * so that session stays open with the browser.
 */
const cdpSessions = new WeakMap();
export async function setPermission(context, name, setting, origin) {
  if (!cdpSessions.has(context)) cdpSessions.set(context, await context.browser().newBrowserCDPSession());
  await cdpSessions.get(context).send("Browser.setPermission", { permission: { name }, setting, origin });
}

/** Removes every temporary directory of this process. */
export function removeTemps() {
  for (const dir of temps.splice(0)) rmSync(dir, { recursive: true, force: true });
}
