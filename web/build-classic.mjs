/*
 * Generates corvelle-reader.js, the classic-script form of the client, from
 * the ES module corvelle-reader.mjs with esbuild:
 *
 *     npm ci && npm run build          (in web/)
 *     node build-classic.mjs --check   exits 1 when the checked-in file differs
 *
 * The script defines the global `CorvelleReader` unless a copy loaded before
 * it did so already (that copy stays). Its text is ASCII (other characters
 * escaped), so a page in any encoding loads it unchanged. classicBuildOptions() is what the
 * tests build with, so they and this script cannot drift apart.
 */
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

const ENTRY = `import * as api from "./corvelle-reader.mjs";
// A second copy on the same page keeps the global of the first.
if (!globalThis.CorvelleReader) globalThis.CorvelleReader = Object.freeze(Object.assign({}, api));
`;

export function classicBuildOptions(webDir = here) {
  return {
    stdin: { contents: ENTRY, resolveDir: webDir, sourcefile: "classic-entry.js", loader: "js" },
    absWorkingDir: webDir, // paths in the output's comments are relative to it
    bundle: true,
    format: "iife",
    target: "es2017",
    legalComments: "none",
    write: false,
    banner: {
      js: "/* corvelle-reader " + JSON.parse(readFileSync(join(webDir, "package.json"), "utf8")).version +
        ": generated from corvelle-reader.mjs by build-classic.mjs (esbuild); do not edit. */",
    },
  };
}

export async function buildClassic(esbuild, webDir = here) {
  const result = await esbuild.build(classicBuildOptions(webDir));
  return result.outputFiles[0].text;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const esbuild = await import("esbuild");
  const text = await buildClassic(esbuild);
  const target = join(here, "corvelle-reader.js");
  if (process.argv.includes("--check")) {
    if (readFileSync(target, "utf8") !== text) {
      console.error("corvelle-reader.js is not what corvelle-reader.mjs builds to: run npm run build in web/");
      process.exit(1);
    }
  } else {
    writeFileSync(target, text);
  }
}
