/*
 * Generates corvelle-reader.js, the classic-script form of the client, and
 * corvelle-reader.min.js, the same minified, from the ES module
 * corvelle-reader.mjs with esbuild:
 *
 *     npm ci && npm run build          (in web/)
 *     node build-classic.mjs --check   exits 1 when a checked-in file differs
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

/** The generated files and whether each is minified. */
export const CLASSIC_OUTPUTS = [
  { file: "corvelle-reader.js", minify: false },
  { file: "corvelle-reader.min.js", minify: true },
];

export function classicBuildOptions(webDir = here, minify = false) {
  return {
    minify,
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

export async function buildClassic(esbuild, webDir = here, minify = false) {
  const result = await esbuild.build(classicBuildOptions(webDir, minify));
  return result.outputFiles[0].text;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const esbuild = await import("esbuild");
  let stale = false;
  for (const { file, minify } of CLASSIC_OUTPUTS) {
    const text = await buildClassic(esbuild, here, minify);
    const target = join(here, file);
    if (!process.argv.includes("--check")) {
      writeFileSync(target, text);
    } else if (readFileSync(target, "utf8") !== text) {
      console.error(file + " is not what corvelle-reader.mjs builds to: run npm run build in web/");
      stale = true;
    }
  }
  if (stale) process.exit(1);
}
