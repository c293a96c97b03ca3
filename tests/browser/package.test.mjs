// web/ as the npm package a front-end team installs: the checked-in classic
// scripts (readable and minified) are what its ES module source builds to;
// "npm pack" packs them with the README, the licence and the changelog; the
// tarball installs into a small TypeScript app that type-checks under
// tsc --strict with exactOptionalPropertyTypes, bundles with esbuild and with
// vite, reads a card in Chromium from both bundles, and runs the README's
// vitest example of the mock transport.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import * as esbuild from "esbuild";
import { build as viteBuild } from "vite";
import {
  startService, startStaticServer, launchBrowser, removeTemps, resetReader, webDir, SAMPLE,
} from "./fixture.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const webPackage = JSON.parse(readFileSync(join(webDir, "package.json"), "utf8"));

test("the checked-in classic scripts are what corvelle-reader.mjs builds to", async () => {
  assert.equal(esbuild.version, webPackage.devDependencies.esbuild, "the tests build with web/'s esbuild");
  const { buildClassic, CLASSIC_OUTPUTS } = await import(pathToFileURL(join(webDir, "build-classic.mjs")).href);
  assert.deepEqual(CLASSIC_OUTPUTS.map((o) => o.file), ["corvelle-reader.js", "corvelle-reader.min.js"]);
  const sizes = {};
  for (const { file, minify } of CLASSIC_OUTPUTS) {
    const built = await buildClassic(esbuild, webDir, minify);
    assert.ok(built === readFileSync(join(webDir, file), "utf8"), `web/${file} is stale: run \`npm ci && npm run build\` in web/`);
    assert.match(built, /^[\x00-\x7f]*$/, file + " is ASCII");
    sizes[file] = built.length;
  }
  assert.ok(sizes["corvelle-reader.min.js"] < 0.75 * sizes["corvelle-reader.js"], JSON.stringify(sizes));
});

let app, svc, context, tarball;

before(async () => {
  app = mkdtempSync(join(tmpdir(), "corvelle-app-"));
  const packed = JSON.parse(execFileSync("npm", ["pack", "--json", "--pack-destination", app], { cwd: webDir, encoding: "utf8" }));
  tarball = packed[0];
});

after(async () => {
  if (context) await context.close();
  svc?.stop();
  removeTemps();
  execFileSync("rm", ["-rf", app]);
});

test("npm pack: name, version, licence, entry points and files", () => {
  assert.equal(tarball.name, "corvelle-reader");
  assert.equal(tarball.version, "1.1.0");
  assert.equal(webPackage.license, "Apache-2.0");
  assert.deepEqual(tarball.files.map((f) => f.path).sort(), [
    "CHANGELOG.md", "LICENSE", "README.md", "corvelle-reader.d.mts", "corvelle-reader.d.ts", "corvelle-reader.js",
    "corvelle-reader.min.js", "corvelle-reader.mjs", "package.json",
  ]);
  // The package's licence is the project's, word for word.
  assert.equal(readFileSync(join(webDir, "LICENSE"), "utf8"), readFileSync(join(webDir, "..", "LICENSE"), "utf8"));
  assert.match(readFileSync(join(webDir, "LICENSE"), "utf8"), /^\s*Apache License\s+Version 2\.0, January 2004/);
  // The client's README names every error and every option.
  const readme = readFileSync(join(webDir, "README.md"), "utf8");
  for (const code of ["NO_CARD", "BUSY", "NETWORK", "PERMISSION_DENIED", "ORIGIN_REFUSED", "NOT_THIS_SERVICE",
    "BLOCKED_BY_PAGE_POLICY", "TIMEOUT", "ABORTED", "BAD_REPLY", "BAD_OPTION", "READER_CONFIG_ERROR", "UNKNOWN"]) {
    assert.match(readme, new RegExp("`" + code + "`"), code);
  }
  for (const option of ["port", "host", "baseUrl", "transport", "script", "language", "busyRetryMs", "timeoutMargin", "onRetry"]) {
    assert.match(readme, new RegExp("\\| `" + option + "` \\|"), option);
  }
  assert.match(readme, /connect-src/);
  assert.match(readme, /scriptCharset: "utf-8"/);
  assert.deepEqual(webPackage.exports["."], { types: "./corvelle-reader.d.mts", default: "./corvelle-reader.mjs" });
  assert.equal(webPackage.types, "./corvelle-reader.d.mts");
});

// The app a team would write: ES imports with types, and the classic global.
const MAIN_TS = `import {
  createReader, CorvelleReaderError, type Card, type CardType, type MockStep, type ReadCardOptions, type ReaderErrorCode,
} from "corvelle-reader";

// @ts-expect-error the union of error names is closed: a misspelt name does not compile
const misspelt: ReaderErrorCode = "NO_CRAD";
void misspelt;

function describe(e: unknown): string {
  if (e instanceof CorvelleReaderError) {
    const code: ReaderErrorCode = e.code;
    return code + (e.retryable ? " (retryable)" : "");
  }
  return "not a reader error";
}

// An optional member takes undefined under exactOptionalPropertyTypes.
const waitForCard = location.hash === "#wait";
const options: ReadCardOptions = { noPhoto: true, waitTime: waitForCard ? 30 : undefined, signal: undefined };
const kind: CardType = "J";
// @ts-expect-error a card type is one of the known marks
const notAType: CardType = "X";
void notAType;
const script: MockStep[] = ["BUSY", "CARD", { removed: true, delayMs: 10 }, { error: "NO_CARD" }];
void script;

const port = Number(new URLSearchParams(location.search).get("port"));
const reader = createReader({ port, language: "en", host: undefined, transport: undefined });
reader.readCard(options).then(
  (card: Card) => {
    const known: boolean = card.CardType === kind || card.CardType === "";
    (window as unknown as { result: string }).result = card.name + " " + card.bornDate + " " + card.sexCode() + " " + known;
  },
  (e: unknown) => { (window as unknown as { result: string }).result = describe(e); },
);
`;
const CLASSIC_TS = `/// <reference types="corvelle-reader/classic" />
// @ts-expect-error the classic script exports nothing: its names are on the global
import { createReader } from "corvelle-reader/classic";
void createReader;

export async function viaGlobal(port: number): Promise<string> {
  const card: CorvelleReader.Card = await CorvelleReader.createReader({ port }).readCard();
  return card.validUntil;
}
`;
const TSCONFIG = {
  compilerOptions: {
    strict: true, exactOptionalPropertyTypes: true, noEmit: true, target: "es2020", module: "esnext", moduleResolution: "bundler",
    lib: ["es2022", "dom"], types: [], skipLibCheck: false,
  },
  include: ["src"],
  exclude: ["src/**/*.test.ts"],
};
const INDEX_HTML = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>app</title></head>
<body><script type="module" src="/src/main.ts"></script></body></html>`;

test("the packed tarball installs into an app that type-checks, bundles with esbuild and vite, and reads a card", async () => {
  writeFileSync(join(app, "package.json"), JSON.stringify({ name: "front-desk", private: true, type: "module" }));
  execFileSync("npm", ["install", "--no-audit", "--no-fund", "--ignore-scripts", "--offline", "./" + tarball.filename], { cwd: app, stdio: "pipe" });
  mkdirSync(join(app, "src"));
  writeFileSync(join(app, "src", "main.ts"), MAIN_TS);
  writeFileSync(join(app, "src", "classic.ts"), CLASSIC_TS);
  writeFileSync(join(app, "tsconfig.json"), JSON.stringify(TSCONFIG));
  writeFileSync(join(app, "index.html"), INDEX_HTML);

  // tsc --strict over both files; a failure prints the compiler's messages.
  const tsc = require.resolve("typescript/bin/tsc");
  try {
    execFileSync(process.execPath, [tsc, "-p", app], { cwd: app, encoding: "utf8" });
  } catch (e) {
    assert.fail("tsc --strict: " + e.stdout + e.stderr);
  }

  await esbuild.build({
    entryPoints: [join(app, "src", "main.ts")], bundle: true, format: "esm", outfile: join(app, "esbuild", "main.js"),
    absWorkingDir: app, logLevel: "silent",
  });
  writeFileSync(join(app, "esbuild", "index.html"), INDEX_HTML.replace("/src/main.ts", "main.js"));
  await viteBuild({ root: app, logLevel: "silent", build: { outDir: join(app, "vite"), emptyOutDir: true } });

  svc = await startService();
  resetReader(svc);
  context = await launchBrowser();
  for (const dir of ["esbuild", "vite"]) {
    const site = await startStaticServer(join(app, dir));
    try {
      const page = await context.newPage();
      await page.goto(`http://localhost:${site.port}/index.html?port=${svc.port}`);
      await page.waitForFunction(() => window.result, null, { timeout: 20000 });
      assert.equal(await page.evaluate(() => window.result), SAMPLE.name + " 1990-03-07 2 true", dir);
      await page.close();
    } finally {
      site.close();
    }
  }
});

// The README's vitest example, as it stands there, against the installed
// tarball: the mock transport in node, no service and no browser.
test("the README's vitest example of the mock transport passes", () => {
  const readme = readFileSync(join(webDir, "README.md"), "utf8");
  const m = /With vitest:\n\n```ts\n([\s\S]*?)```/.exec(readme);
  assert.ok(m, "the README has a vitest example");
  assert.ok(existsSync(join(app, "node_modules", "corvelle-reader")), "the tarball is installed (the test above)");
  writeFileSync(join(app, "src", "reader.test.ts"), m[1]);
  // The app's own devDependency, as a team would have it: this suite's copy.
  if (!existsSync(join(app, "node_modules", "vitest"))) symlinkSync(join(here, "node_modules", "vitest"), join(app, "node_modules", "vitest"));
  const vitest = join(here, "node_modules", "vitest", "vitest.mjs");
  let out;
  try {
    out = execFileSync(process.execPath, [vitest, "run", "--root", app, "--reporter", "verbose", "src/reader.test.ts"],
      { cwd: app, encoding: "utf8", env: { ...process.env, CI: "1", NO_COLOR: "1" }, timeout: 120000 });
  } catch (e) {
    assert.fail("vitest: " + e.stdout + e.stderr);
  }
  assert.match(out, /3 passed/, out);
});
