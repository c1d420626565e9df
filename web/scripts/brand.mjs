// The brand files of the build: the logo, PNG icons rendered from it with rsvg-convert, and a
// favicon.ico made of PNG images.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

export function renderPng(svgPath, size) {
  return execFileSync("rsvg-convert", ["-w", String(size), "-h", String(size), "-f", "png", svgPath], {
    maxBuffer: 64 * 1024 * 1024,
  });
}

// An ICO file whose images are PNG files (allowed since Windows Vista).
export function icoFromPngs(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt8(0, at + 2);
    header.writeUInt8(0, at + 3);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.png)]);
}

export function brandFiles(svgPath) {
  const ico = icoFromPngs([16, 32, 48].map((size) => ({ size, png: renderPng(svgPath, size) })));
  return {
    "zorv.svg": readFileSync(svgPath),
    "favicon.ico": ico,
    "apple-touch-icon.png": renderPng(svgPath, 180),
    "icon-192.png": renderPng(svgPath, 192),
    "icon-512.png": renderPng(svgPath, 512),
  };
}
