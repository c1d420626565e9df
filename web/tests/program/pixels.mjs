// Pixels of the programs' screenshots: PNG decoding (8-bit RGB or RGBA, as Chromium writes
// them) and the colour of a region.
import { inflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// { width, height, channels, data } with `channels` bytes per pixel, rows top to bottom.
export function decodePng(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG");
  let width = 0;
  let height = 0;
  let channels = 0;
  const parts = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour] ?? 0;
      if (depth !== 8 || channels === 0 || interlace !== 0) throw new Error(`a PNG of depth ${depth}, colour type ${colour}, interlace ${interlace}`);
    } else if (type === "IDAT") {
      parts.push(body);
    } else if (type === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  const data = new Uint8Array(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = y * stride;
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? data[out + x - channels] : 0;
      const up = y > 0 ? data[out - stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? data[out - stride + x - channels] : 0;
      const predictor = [0, left, up, (left + up) >> 1, paeth(left, up, upLeft)][filter];
      if (predictor === undefined) throw new Error(`PNG filter ${filter}`);
      data[out + x] = (line[x] + predictor) & 0xff;
    }
  }
  return { width, height, channels, data };
}

// The mean red, green and blue of a region (in pixels of the picture) and how much its
// brightness varies (standard deviation, 0 to 255).
export function regionColour(picture, { x, y, width, height }) {
  const x0 = Math.max(0, Math.round(x));
  const y0 = Math.max(0, Math.round(y));
  const x1 = Math.min(picture.width, Math.round(x + width));
  const y1 = Math.min(picture.height, Math.round(y + height));
  let n = 0;
  let r = 0;
  let g = 0;
  let b = 0;
  let luma = 0;
  let luma2 = 0;
  for (let row = y0; row < y1; row++)
    for (let col = x0; col < x1; col++) {
      const at = (row * picture.width + col) * picture.channels;
      const [pr, pg, pb] = picture.data.subarray(at, at + 3);
      const l = 0.299 * pr + 0.587 * pg + 0.114 * pb;
      n++;
      r += pr;
      g += pg;
      b += pb;
      luma += l;
      luma2 += l * l;
    }
  if (n === 0) return null;
  const mean = luma / n;
  const round = (v) => Math.round(v * 10) / 10;
  return { r: round(r / n), g: round(g / n), b: round(b / n), spread: round(Math.sqrt(Math.max(0, luma2 / n - mean * mean))) };
}
