// PNG files of a decoded picture, of the kind the gemimg command writes: a
// palette image at the picture's own depth (1, 4 or 8 bits) with its palette
// where the picture has one, 8-bit RGB otherwise, and a pHYs chunk with the
// file's resolution in pixels per metre. The compression is the platform's
// (CompressionStream), in the browser and in Node alike.
//
//   const bytes = await encodePng(picture);   // picture from gemimg.decode()

"use strict";

// Dots per inch to pixels per metre, rounded as the command rounds.
function pixelsPerMetre(dpi) {
  return Math.floor((dpi * 5000 + 63) / 127);
}

let pngCrcTable = null;
function pngCrc(bytes) {
  if (!pngCrcTable) {
    pngCrcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      pngCrcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = pngCrcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, pngCrc(out.subarray(4, 8 + data.length)));
  return out;
}

async function zlibDeflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The palette the file gets: the picture's entries, and black for indexes
// the pixels use beyond them, at most 2^depth.
function pngPalette(info, indexes, rowBytes) {
  const full = 1 << info.bits_per_pixel;
  let count = info.palette.length;
  if (count < full) {
    const depth = info.bits_per_pixel;
    const perByte = 8 / depth;
    for (let y = 0; y < info.height; y++) {
      for (let x = 0; x < info.width; x++) {
        const byte = indexes[y * rowBytes + Math.floor(x / perByte)];
        const index = (byte >> ((perByte - 1 - (x % perByte)) * depth)) & (full - 1);
        if (index + 1 > count) count = index + 1;
      }
    }
  }
  count = Math.min(Math.max(count, 1), full);
  const out = new Uint8Array(3 * count);
  info.palette.slice(0, count).forEach(([r, g, b], i) => out.set([r, g, b], 3 * i));
  return out;
}

async function encodePng(picture) {
  const { info } = picture;
  const { width, height } = info;
  const indexed = picture.indexes != null;
  const depth = indexed ? info.bits_per_pixel : 8;
  const rowBytes = indexed ? Math.ceil((width * depth) / 8) : 3 * width;
  // Each row after its filter byte (0: none).
  const raw = new Uint8Array(height * (rowBytes + 1));
  for (let y = 0; y < height; y++) {
    const at = y * (rowBytes + 1) + 1;
    if (indexed) {
      raw.set(picture.indexes.subarray(y * rowBytes, (y + 1) * rowBytes), at);
    } else {
      for (let x = 0; x < width; x++) {
        const from = 4 * (y * width + x);
        raw[at + 3 * x] = picture.rgba[from];
        raw[at + 3 * x + 1] = picture.rgba[from + 1];
        raw[at + 3 * x + 2] = picture.rgba[from + 2];
      }
    }
  }
  const header = new Uint8Array(13);
  const hv = new DataView(header.buffer);
  hv.setUint32(0, width);
  hv.setUint32(4, height);
  header[8] = depth;
  header[9] = indexed ? 3 : 2; // palette, or RGB
  const phys = new Uint8Array(9);
  const pv = new DataView(phys.buffer);
  pv.setUint32(0, pixelsPerMetre(info.x_dpi));
  pv.setUint32(4, pixelsPerMetre(info.y_dpi));
  phys[8] = 1; // the metre
  const parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk("IHDR", header)];
  if (indexed) parts.push(pngChunk("PLTE", pngPalette(info, picture.indexes, rowBytes)));
  parts.push(pngChunk("pHYs", phys), pngChunk("IDAT", await zlibDeflate(raw)), pngChunk("IEND", new Uint8Array(0)));
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

if (typeof module !== "undefined") module.exports = { encodePng, pixelsPerMetre };
