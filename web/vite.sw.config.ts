// The service worker: one classic script at the top level, so that its scope is the whole origin.
import { resolve } from "node:path";
import { defineConfig } from "vite";

const here = import.meta.dirname;

export default defineConfig({
  publicDir: false,
  build: {
    target: "es2022",
    emptyOutDir: false,
    copyPublicDir: false,
    reportCompressedSize: false,
    lib: { entry: resolve(here, "src/sw/sw.ts"), formats: ["iife"], name: "zorvServiceWorker", fileName: () => "sw.js" },
  },
});
