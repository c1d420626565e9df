// Builds the web application into one folder (argument, default dist/): the pages and their
// modules, then the service worker.
import { resolve } from "node:path";
import { build } from "vite";
import { buildId } from "./build-id.mjs";

const webDir = resolve(import.meta.dirname, "..");
const outDir = resolve(process.argv[2] ?? resolve(webDir, "dist"));
process.env.ZORV_BUILD_ID = buildId(webDir);

const common = { root: webDir, logLevel: "warn" };
await build({ ...common, configFile: resolve(webDir, "vite.config.ts"), build: { outDir, emptyOutDir: true } });
await build({ ...common, configFile: resolve(webDir, "vite.sw.config.ts"), build: { outDir, emptyOutDir: false } });
console.log(`web: built ${process.env.ZORV_BUILD_ID} into ${outDir}`);
