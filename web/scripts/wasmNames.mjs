// The SDK module as the build ships it: the package's module without its "name" section, the
// functions' names that only stack traces show. The page's process keeps the bytes of a compiled
// module for as long as the module lives, and in the SDK's module the names are close to two
// fifths of them (3 of 7.8 MB).
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";

const MAGIC = [0x00, 0x61, 0x73, 0x6d];

// An unsigned LEB128 number at `at`: its value and where the next field starts.
function readLeb(bytes, at) {
  let value = 0;
  let shift = 0;
  for (let i = at; i < bytes.length && shift < 35; i += 1) {
    value += (bytes[i] & 0x7f) * 2 ** shift;
    if (!(bytes[i] & 0x80)) return { value, next: i + 1 };
    shift += 7;
  }
  throw new Error("the module ends inside a number");
}

// The module's bytes with every custom section called "name" left out, the rest as it was.
export function withoutNameSection(bytes) {
  if (bytes.length < 8 || MAGIC.some((b, i) => bytes[i] !== b)) throw new Error("not a WebAssembly module");
  const kept = [bytes.subarray(0, 8)];
  for (let at = 8; at < bytes.length; ) {
    const size = readLeb(bytes, at + 1);
    const end = size.next + size.value;
    if (end > bytes.length) throw new Error("a section runs past the module's end");
    let name = null;
    if (bytes[at] === 0) {
      const length = readLeb(bytes, size.next);
      name = Buffer.from(bytes.subarray(length.next, length.next + length.value)).toString("utf8");
    }
    if (name !== "name") kept.push(bytes.subarray(at, end));
    at = end;
  }
  return Buffer.concat(kept);
}

// Writes the module at `source` without its names into `folder` (under the same file name, so
// that the build names it as before) and returns the new file's path. The file is written only
// when its bytes differ, so that a build does not see it change for nothing.
export function moduleWithoutNames(source, folder) {
  const stripped = withoutNameSection(readFileSync(source));
  const target = join(folder, basename(source));
  let current = null;
  try {
    current = readFileSync(target);
  } catch {
    // Not written yet.
  }
  if (!current?.equals(stripped)) {
    mkdirSync(folder, { recursive: true });
    writeFileSync(target, stripped);
  }
  return target;
}
