// web/ as the npm package a front-end team installs: the checked-in classic
// script is what its ES module source builds to; "npm pack" packs it; the
// tarball installs into a small TypeScript app that type-checks under
// tsc --strict, bundles with esbuild and with vite, and reads a card in
// Chromium from both bundles.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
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

test("the checked-in corvelle-reader.js is what corvelle-reader.mjs builds to", async () => {
  assert.equal(esbuild.version, webPackage.devDependencies.esbuild, "the tests build with web/'s esbuild");
  const { buildClassic } = await import(pathToFileURL(join(webDir, "build-classic.mjs")).href);
  const built = await buildClassic(esbuild, webDir);
  assert.ok(built === readFileSync(join(webDir, "corvelle-reader.js"), "utf8"),
    "web/corvelle-reader.js is stale: run `npm ci && npm run build` in web/");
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

test("npm pack: name, version, entry points and files", () => {
  assert.equal(tarball.name, "corvelle-reader");
  assert.equal(tarball.version, "1.0.0");
  assert.deepEqual(tarball.files.map((f) => f.path).sort(), [
    "corvelle-reader.d.mts", "corvelle-reader.d.ts", "corvelle-reader.js", "corvelle-reader.mjs", "package.json",
  ]);
  assert.deepEqual(webPackage.exports["."], { types: "./corvelle-reader.d.mts", default: "./corvelle-reader.mjs" });
  assert.equal(webPackage.types, "./corvelle-reader.d.mts");
});

// The app a team would write: ES imports with types, and the classic global.
const MAIN_TS = `import { createReader, CorvelleReaderError, type Card, type ReaderErrorCode } from "corvelle-reader";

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

const port = Number(new URLSearchParams(location.search).get("port"));
const reader = createReader({ port, language: "en" });
reader.readCard({ noPhoto: true }).then(
  (card: Card) => { (window as unknown as { result: string }).result = card.name + " " + card.bornDate; },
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
    strict: true, noEmit: true, target: "es2020", module: "esnext", moduleResolution: "bundler",
    lib: ["es2022", "dom"], types: [], skipLibCheck: false,
  },
  include: ["src"],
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
      assert.equal(await page.evaluate(() => window.result), SAMPLE.name + " 1990-03-07", dir);
      await page.close();
    } finally {
      site.close();
    }
  }
});
