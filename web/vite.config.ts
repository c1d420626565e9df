// The build of the pages and their modules. The service worker is built by vite.sw.config.ts.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
// @ts-expect-error plain JavaScript build helper
import { brandFiles } from "./scripts/brand.mjs";
// @ts-expect-error plain JavaScript build helper
import { moduleWithoutNames } from "./scripts/wasmNames.mjs";

const here = import.meta.dirname;
const buildId = process.env.ZORV_BUILD_ID ?? "devbuild";
const cryptoPkg = resolve(here, "node_modules/@matrix-org/matrix-sdk-crypto-wasm/pkg");
const SDK_MODULE_MARK = "__ZORV_SDK_MODULE__";
// The SDK module the pages load: the package's, without the names only stack traces show.
const sdkModule = moduleWithoutNames(resolve(cryptoPkg, "matrix_sdk_crypto_wasm_bg.wasm"), resolve(here, "node_modules/.cache/zorv"));

// The page's inline scripts live in src/inline/ so that they can be tested; they are written into
// the page as they are.
function inlineScripts(): Plugin {
  return {
    name: "zorv-inline-scripts",
    transformIndexHtml: {
      order: "pre",
      handler: (html) =>
        html.replace(/<script data-zorv-inline="([a-z-]+)"><\/script>/g, (_, name: string) => {
          const code = readFileSync(resolve(here, "src/inline", `${name}.js`), "utf8").trim();
          return `<script>\n${code}\n</script>`;
        }),
    },
  };
}

// The first inline script fetches the SDK module, whose name is known only once it is hashed.
function sdkModulePath(): Plugin {
  return {
    name: "zorv-sdk-module-path",
    transformIndexHtml: {
      order: "post",
      handler: (html, ctx) => {
        if (!html.includes(SDK_MODULE_MARK)) return html;
        const module = Object.keys(ctx.bundle ?? {}).find((name) => /^assets\/index_bg-[A-Za-z0-9_-]{8}\.wasm$/.test(name));
        if (!module) throw new Error("the SDK module is missing from the build");
        return html.replace(SDK_MODULE_MARK, `/${module}`);
      },
    },
  };
}

function topLevelFiles(): Plugin {
  return {
    name: "zorv-top-level-files",
    apply: "build",
    generateBundle() {
      const files: Record<string, Buffer | string> = {
        ...brandFiles(resolve(here, "src/brand/zorv.svg")),
        "version.json": JSON.stringify({ build: buildId }),
        "_zorv/clear-cache": "",
      };
      for (const [fileName, source] of Object.entries(files)) this.emitFile({ type: "asset", fileName, source });
    },
  };
}

export default defineConfig({
  publicDir: false,
  define: { __ZORV_BUILD__: JSON.stringify(buildId) },
  resolve: {
    alias: [
      { find: /^@matrix-org\/matrix-sdk-crypto-wasm$/, replacement: resolve(here, "src/sdk/cryptoWasm.ts") },
      { find: /^zorv-crypto-bindings$/, replacement: resolve(cryptoPkg, "matrix_sdk_crypto_wasm_bg.js") },
      { find: /^zorv-crypto-module/, replacement: sdkModule },
    ],
  },
  plugins: [inlineScripts(), sdkModulePath(), topLevelFiles()],
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 8192,
    reportCompressedSize: false,
    rollupOptions: {
      input: { index: resolve(here, "index.html"), call: resolve(here, "call.html") },
      output: {
        entryFileNames: (chunk) => `assets/${chunk.name === "index" ? "main" : chunk.name}-[hash].js`,
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.startsWith("matrix_sdk_crypto_wasm_bg"))
            ? "assets/index_bg-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
});
