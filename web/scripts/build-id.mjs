// The build id: 8 characters from the hash of everything the build reads, so that the same sources
// give the same id.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const INPUTS = ["src", "index.html", "call.html", "package-lock.json", "vite.config.ts", "vite.sw.config.ts", "scripts"];

function walk(path, out) {
  if (statSync(path).isDirectory()) {
    for (const name of readdirSync(path).sort()) walk(join(path, name), out);
  } else {
    out.push(path);
  }
}

export function buildId(webDir) {
  const files = [];
  for (const input of INPUTS) walk(join(webDir, input), files);
  const hash = createHash("sha256");
  for (const file of files) {
    hash.update(relative(webDir, file)).update("\0").update(readFileSync(file)).update("\0");
  }
  return hash.digest("base64url").slice(0, 8);
}
