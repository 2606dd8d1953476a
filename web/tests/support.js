// What the web tests share: where the samples and the pages are, the
// manifests, the decoder loaded in Node, and small made-up files.

"use strict";

const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const { createGemimg } = require("../gemimg.js");

const root = path.resolve(__dirname, "../..");
const samplesDir = path.resolve(process.env.GEMIMG_SAMPLES_DIR || path.join(root, "../shared/gem-samples"));
const variantsDir = path.join(samplesDir, "variants");
const variantsNewDir = path.join(samplesDir, "variants-new");

// The two pages under test: the one kept in the repository and the one
// scripts/web has just built.
const pages = [
  { name: "committed page", file: path.join(root, "web/gemimg-viewer.html") },
  { name: "fresh build", file: path.join(root, "build/web/gemimg-viewer.html") },
];
const freshWasm = path.join(root, "build/web/gemimg.wasm");
const outDir = path.join(root, "build/web");

function requireFile(file, hint) {
  if (!fs.existsSync(file)) throw new Error(file + " is missing" + (hint ? ": " + hint : ""));
  return file;
}

// Rows of a MANIFEST.tsv: file, repository, path, header, header_words,
// planes, width, height, rgb_sha256 and, for the variants, variant and note.
function readManifest(dir) {
  requireFile(path.join(dir, "MANIFEST.tsv"), "the shared samples are needed (GEMIMG_SAMPLES_DIR names another place)");
  const lines = fs.readFileSync(path.join(dir, "MANIFEST.tsv"), "utf8").split("\n").filter((l) => l.trim());
  const names = lines[0].split("\t");
  return lines.slice(1).map((line) => {
    const cols = line.split("\t");
    const row = {};
    names.forEach((n, i) => { row[n] = cols[i]; });
    row.path = path.join(dir, row.file);
    row.width = Number(row.width);
    row.height = Number(row.height);
    row.planes = Number(row.planes);
    row.expected = row.rgb_sha256 && row.rgb_sha256 !== "-" ? row.rgb_sha256 : null;
    return row;
  });
}

const samples = () => readManifest(samplesDir);
// The rarer kinds: variants/ and variants-new/.
const variants = () => [...readManifest(variantsDir), ...readManifest(variantsNewDir)];

// SHA-256 of the RGB bytes of an RGBA picture, as the manifests give it.
function rgbSha256(rgba) {
  const rgb = Buffer.alloc((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4) {
    rgb[j++] = rgba[i];
    rgb[j++] = rgba[i + 1];
    rgb[j++] = rgba[i + 2];
  }
  return crypto.createHash("sha256").update(rgb).digest("hex");
}

// The decoder's bytes inlined in a page.
function wasmOfPage(file) {
  const html = fs.readFileSync(file, "utf8");
  const m = /const GEMIMG_WASM = "([A-Za-z0-9+/=]+)";/.exec(html);
  if (!m) throw new Error(file + " holds no decoder");
  return Buffer.from(m[1], "base64");
}

const loadFresh = () =>
  createGemimg(fs.readFileSync(requireFile(freshWasm, "run scripts/web first")));

// The variants issue has landed once the core reads every kind of variant
// that has an expected picture; until then the page is held to what the
// core decodes, and once it has, to the manifest.
function variantsLanded(decoder) {
  return variants().every((v) => !v.expected ||
    decoder.resultName(decoder.decode(fs.readFileSync(v.path)).result) !== "EUNSUPPORTED");
}

// Bytes that are the same on every run: xorshift32 from a fixed seed.
function randomBytes(n, seed = 0x9e3779b9) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// A GEM header of eight big-endian words, and what follows it.
function gemFile(words, rest = []) {
  const out = Buffer.alloc(2 * words.length + rest.length);
  words.forEach((w, i) => out.writeUInt16BE(w, 2 * i));
  Buffer.from(rest).copy(out, 2 * words.length);
  return out;
}

// A header of a kind no reader knows: a plain header with 64 planes.
const unsupportedFile = () => gemFile([1, 8, 64, 1, 85, 85, 16, 16], [0x80, 0x02, 0xff, 0xff]);

module.exports = {
  root, samplesDir, variantsDir, variantsNewDir, pages, freshWasm, outDir, requireFile, readManifest, samples, variants,
  rgbSha256, wasmOfPage, loadFresh, variantsLanded, randomBytes, gemFile, unsupportedFile, createGemimg,
};
