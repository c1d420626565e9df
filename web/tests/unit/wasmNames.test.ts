import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript build helper
import { moduleWithoutNames, withoutNameSection } from "../../scripts/wasmNames.mjs";

const strip = withoutNameSection as (bytes: Uint8Array) => Buffer;
const packaged = resolve(import.meta.dirname, "../../node_modules/@matrix-org/matrix-sdk-crypto-wasm/pkg/matrix_sdk_crypto_wasm_bg.wasm");

const header = [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00];
const custom = (name: string, body: number[]) => {
  const named = [name.length, ...Buffer.from(name), ...body];
  return [0, named.length, ...named];
};
// A type section with one function type () -> i32.
const types = [1, 5, 1, 0x60, 0, 1, 0x7f];

describe("the SDK module without its names", () => {
  it("leaves out the custom sections called name and keeps every other section as it was", () => {
    const cases: { sections: number[][]; kept: number[][] }[] = [
      { sections: [types, custom("name", [1, 2, 3]), custom("producers", [9])], kept: [types, custom("producers", [9])] },
      { sections: [custom("name", []), types, custom("name", [4])], kept: [types] },
      { sections: [types, custom("names", [5]), custom("nam", [6])], kept: [types, custom("names", [5]), custom("nam", [6])] },
      { sections: [], kept: [] },
    ];
    for (const { sections, kept } of cases) {
      expect([...strip(Uint8Array.from([...header, ...sections.flat()]))]).toEqual([...header, ...kept.flat()]);
    }
  });

  it("refuses what is not a whole module", () => {
    expect(() => strip(Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8]))).toThrow(/not a WebAssembly module/);
    expect(() => strip(Uint8Array.from([...header, 1, 9, 1]))).toThrow(/past the module's end/);
    expect(() => strip(Uint8Array.from([...header, 1, 0x80]))).toThrow(/ends inside a number/);
  });

  it("gives a module that compiles to the same imports and exports, without the names and 2 MB smaller", async () => {
    const folder = mkdtempSync(join(tmpdir(), "zorv-wasm-names-"));
    try {
      const written = moduleWithoutNames(packaged, folder) as string;
      const changed = statSync(written).mtimeMs;
      expect(moduleWithoutNames(packaged, folder)).toBe(written);
      expect(statSync(written).mtimeMs).toBe(changed);

      const original = await WebAssembly.compile(readFileSync(packaged));
      const stripped = await WebAssembly.compile(readFileSync(written));
      expect(WebAssembly.Module.customSections(original, "name")).toHaveLength(1);
      expect(WebAssembly.Module.customSections(stripped, "name")).toHaveLength(0);
      expect(WebAssembly.Module.imports(stripped)).toEqual(WebAssembly.Module.imports(original));
      expect(WebAssembly.Module.exports(stripped)).toEqual(WebAssembly.Module.exports(original));
      expect(statSync(packaged).size - statSync(written).size).toBeGreaterThan(2_000_000);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
