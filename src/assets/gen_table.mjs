// Writes the program's asset table from a built web application folder: every file compressed
// with brotli, its bytes pulled in with .incbin, a perfect hash over the paths, and the CSP hashes
// of the pages' inline scripts and styles.
//   node gen_table.mjs <web build folder> <output folder> [brotli quality]
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { promisify } from "node:util";
import zlib from "node:zlib";

const [webDir, outDir, qualityArg] = process.argv.slice(2);
if (!webDir || !outDir) {
  console.error("usage: gen_table.mjs <web build folder> <output folder> [brotli quality]");
  process.exit(2);
}
const quality = Number(qualityArg ?? 9);

function walk(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else out.push(path);
  }
  return out;
}

// Must match perfect_hash() in table.cpp: FNV-1a with a seeded basis and a murmur3 finaliser.
function hash32(bytes, seed) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const b of bytes) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b) >>> 0;
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35) >>> 0;
  h ^= h >>> 16;
  return h >>> 0;
}
const hashes = (bytes, seed) => ({
  g: hash32(bytes, seed),
  f1: hash32(bytes, (seed ^ 0x9e3779b9) >>> 0),
  f2: hash32(bytes, (seed ^ 0x7f4a7c15) >>> 0),
});
const slot = ({ f1, f2 }, [d1, d2], n) => ((Math.imul(f1, d1) >>> 0) + f2 + d2) % 4294967296 % n;

// Hash and displace: keys fall into buckets of about five; each bucket gets the first pair of
// displacements that puts all of its keys into free slots.
function perfectHash(keys) {
  const n = keys.length;
  const bucketCount = Math.max(1, Math.ceil(n / 5));
  for (let seed = 1; seed < 1000; seed++) {
    const h = keys.map((key) => hashes(key, seed));
    const buckets = Array.from({ length: bucketCount }, (_, i) => ({ i, keys: [] }));
    h.forEach((hash, k) => buckets[hash.g % bucketCount].keys.push(k));
    buckets.sort((a, b) => b.keys.length - a.keys.length);
    const taken = new Array(n).fill(-1);
    const displacements = new Array(bucketCount).fill(null).map(() => [0, 0]);
    let ok = true;
    for (const bucket of buckets) {
      let placed = false;
      search: for (let d1 = 0; d1 < n && !placed; d1++) {
        for (let d2 = 0; d2 < n; d2++) {
          const slots = bucket.keys.map((k) => slot(h[k], [d1, d2], n));
          if (new Set(slots).size !== slots.length || slots.some((s) => taken[s] !== -1)) continue;
          slots.forEach((s, j) => (taken[s] = bucket.keys[j]));
          displacements[bucket.i] = [d1, d2];
          placed = true;
          break search;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return { seed, displacements, order: taken };
  }
  throw new Error("no perfect hash found");
}

const sha256 = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

function cspHashes(html) {
  const scripts = [];
  for (const [, attrs, body] of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\bsrc\s*=/i.test(attrs) && body.length) scripts.push(sha256(body));
  }
  const styles = [...html.matchAll(/<style\b[^>]*>([\s\S]*?)<\/style>/gi)].map(([, body]) => sha256(body));
  return { scripts, styles };
}

const cString = (text) =>
  '"' +
  [...Buffer.from(text, "utf8")]
    .map((b) => (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f ? String.fromCharCode(b) : `\\${b.toString(8).padStart(3, "0")}`))
    .join("") +
  '"';

const files = walk(resolve(webDir));
if (files.length === 0) throw new Error(`${webDir} holds no files`);
const keys = files.map((file) => "/" + relative(resolve(webDir), file).split(sep).join("/"));
const keyBytes = keys.map((key) => Buffer.from(key, "utf8"));

const blobDir = resolve(outDir, "blobs");
rmSync(blobDir, { recursive: true, force: true });
mkdirSync(blobDir, { recursive: true });
const compress = promisify(zlib.brotliCompress);
const compressed = await Promise.all(
  files.map((file) => {
    const plain = readFileSync(file);
    return compress(plain, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: quality,
        [zlib.constants.BROTLI_PARAM_LGWIN]: 24,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: plain.length,
      },
    });
  }),
);

const { seed, displacements, order } = perfectHash(keyBytes);
const globalHashes = [];
const pages = [];
keys.forEach((key, k) => {
  if (!key.endsWith(".html")) return;
  const { scripts, styles } = cspHashes(readFileSync(files[k], "utf8"));
  pages.push({ key, scripts });
  globalHashes.push(...styles);
});

const asm = [];
const externs = [];
const entries = [];
order.forEach((k, slotIndex) => {
  const blob = join(blobDir, `${slotIndex}.br`);
  writeFileSync(blob, compressed[k]);
  const symbol = `zorv_asset_${slotIndex}`;
  asm.push(
    `.global ${symbol}`,
    `.hidden ${symbol}`,
    `.type ${symbol}, @object`,
    `.balign 16`,
    `${symbol}:`,
    `.incbin ${JSON.stringify(blob)}`,
    `.size ${symbol}, . - ${symbol}`,
  );
  externs.push(`extern const std::uint8_t ${symbol}[];`);
  entries.push(`    {${cString(keys[k])}, ${keyBytes[k].length}, ${symbol}, ${compressed[k].length}},`);
});

const list = (name, items) =>
  items.length
    ? `constexpr std::string_view ${name}[] = {\n${items.map((item) => `    ${cString(item)},`).join("\n")}\n};\n`
    : "";
const span = (name, items) => (items.length ? `std::span<const std::string_view>(${name})` : "std::span<const std::string_view>()");

const source = `// Written by gen_table.mjs from the web application's build; do not edit.
#include <cstdint>
#include <span>
#include <string_view>

#include "assets/table.h"

__asm__(R"zorv(
.section .rodata.zorv_assets,"a",@progbits
${asm.join("\n")}
.section .note.GNU-stack,"",@progbits
.text
)zorv");

extern "C" {
${externs.join("\n")}
}

namespace zorv_lib::assets::detail {
namespace {

const AssetEntry kEntries[] = {
${entries.join("\n")}
};

constexpr Displacement kDisplacements[] = {
${displacements.map(([d1, d2]) => `    {${d1}u, ${d2}u},`).join("\n")}
};

${list("kGlobalHashes", globalHashes)}
${pages.map((page, i) => list(`kPage${i}Hashes`, page.scripts)).join("")}
const PageHashes kPages[] = {
${pages.map((page, i) => `    {${cString(page.key)}, ${span(`kPage${i}Hashes`, page.scripts)}},`).join("\n")}
};

}  // namespace

const AssetTable& embedded_table() {
  static const AssetTable table{${seed}u, kEntries, kDisplacements, ${span("kGlobalHashes", globalHashes)}, kPages};
  return table;
}

}  // namespace zorv_lib::assets::detail
`;
writeFileSync(resolve(outDir, "asset_table.cpp"), source);
const plainTotal = files.reduce((sum, file) => sum + statSync(file).size, 0);
const packedTotal = compressed.reduce((sum, data) => sum + data.length, 0);
console.log(`assets: ${files.length} files, ${plainTotal} bytes plain, ${packedTotal} compressed`);
