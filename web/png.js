// PNG files of a decoded picture, of the kind the gemimg command writes by
// default: the smallest form that keeps the pixels (a palette of the colours
// used at the fewest bits, grey, or 8-bit RGB past 256 colours), and a pHYs
// chunk with the file's resolution in pixels per metre. The compression is
// the platform's (CompressionStream), in the browser and in Node alike.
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

// The form of the file, as the command chooses it: the smallest that keeps
// the pixels. A palette of the colours the picture uses, each once, in the
// order of their indexes (of their first pixels for true colour), at the
// fewest bits that hold them; greys as grey where their levels fit no more
// bits than the palette would take (black and white alone as 1-bit grey,
// more than 16 greys as 8-bit grey); more than 256 colours as RGB.
//   { depth, colourType (0 grey, 2 RGB, 3 palette), palette: [[r, g, b]...],
//     value(i) -> the pixel value of colour i (its position in `colours`) }
function depthFor(count) {
  return count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
}

function formFor(colours) {
  const paletteDepth = depthFor(colours.length);
  const greys = colours.every(([r, g, b]) => r === g && r === b);
  if (greys) {
    for (const bits of [1, 2, 4, 8]) {
      if (bits > paletteDepth) break;
      const step = 255 / ((1 << bits) - 1);
      if (colours.every(([r]) => r % step === 0)) {
        return { depth: bits, colourType: 0, palette: null, value: (i) => colours[i][0] / step };
      }
    }
  }
  return { depth: paletteDepth, colourType: 3, palette: colours, value: (i) => i };
}

// The index of pixel x in a row of packed indexes.
function indexAt(indexes, rowStart, depth, x) {
  const perByte = 8 / depth;
  const byte = indexes[rowStart + Math.floor(x / perByte)];
  return (byte >> ((perByte - 1 - (x % perByte)) * depth)) & ((1 << depth) - 1);
}

// Every pixel's value in the file's form, and the form; null values for RGB.
function pngPixels(picture) {
  const { info } = picture;
  const { width, height } = info;
  const count = width * height;
  if (picture.indexes != null) {
    const bits = info.bits_per_pixel;
    const full = 1 << bits;
    const rowBytes = Math.ceil((width * bits) / 8);
    const indexes = new Uint8Array(count);
    const used = new Array(full).fill(bits === 1); // one bit: both, which fewer bits cannot hold
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = indexAt(picture.indexes, y * rowBytes, bits, x);
        indexes[y * width + x] = i;
        used[i] = true;
      }
    }
    const colours = [];
    const position = new Array(full).fill(0);
    for (let i = 0; i < full; i++) {
      if (!used[i]) continue;
      const [r, g, b] = i < info.palette.length ? info.palette[i] : [0, 0, 0];
      let at = colours.findIndex(([cr, cg, cb]) => cr === r && cg === g && cb === b);
      if (at < 0) at = colours.push([r, g, b]) - 1;
      position[i] = at;
    }
    const form = formFor(colours);
    const map = position.map((at) => form.value(at));
    const values = new Uint8Array(count);
    for (let p = 0; p < count; p++) values[p] = map[indexes[p]];
    return { form, values };
  }
  const seen = new Map();
  const colours = [];
  const positions = new Uint16Array(count);
  for (let p = 0; p < count; p++) {
    const r = picture.rgba[4 * p], g = picture.rgba[4 * p + 1], b = picture.rgba[4 * p + 2];
    const key = (r << 16) | (g << 8) | b;
    let at = seen.get(key);
    if (at === undefined) {
      if (colours.length === 256) return { form: { depth: 8, colourType: 2, palette: null }, values: null };
      at = colours.push([r, g, b]) - 1;
      seen.set(key, at);
    }
    positions[p] = at;
  }
  const form = formFor(colours);
  const values = new Uint8Array(count);
  for (let p = 0; p < count; p++) values[p] = form.value(positions[p]);
  return { form, values };
}

async function encodePng(picture) {
  const { info } = picture;
  const { width, height } = info;
  const { form, values } = pngPixels(picture);
  const { depth } = form;
  const rowBytes = form.colourType === 2 ? 3 * width : Math.ceil((width * depth) / 8);
  // Each row after its filter byte (0: none).
  const raw = new Uint8Array(height * (rowBytes + 1));
  for (let y = 0; y < height; y++) {
    const at = y * (rowBytes + 1) + 1;
    if (values == null) {
      for (let x = 0; x < width; x++) {
        const from = 4 * (y * width + x);
        raw[at + 3 * x] = picture.rgba[from];
        raw[at + 3 * x + 1] = picture.rgba[from + 1];
        raw[at + 3 * x + 2] = picture.rgba[from + 2];
      }
    } else {
      const perByte = 8 / depth;
      for (let x = 0; x < width; x++) {
        raw[at + Math.floor(x / perByte)] |= values[y * width + x] << ((perByte - 1 - (x % perByte)) * depth);
      }
    }
  }
  const header = new Uint8Array(13);
  const hv = new DataView(header.buffer);
  hv.setUint32(0, width);
  hv.setUint32(4, height);
  header[8] = depth;
  header[9] = form.colourType;
  const phys = new Uint8Array(9);
  const pv = new DataView(phys.buffer);
  pv.setUint32(0, pixelsPerMetre(info.x_dpi));
  pv.setUint32(4, pixelsPerMetre(info.y_dpi));
  phys[8] = 1; // the metre
  const parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk("IHDR", header)];
  if (form.palette) {
    const plte = new Uint8Array(3 * form.palette.length);
    form.palette.forEach(([r, g, b], i) => plte.set([r, g, b], 3 * i));
    parts.push(pngChunk("PLTE", plte));
  }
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
