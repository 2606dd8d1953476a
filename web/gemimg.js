// The decoder in the browser and in Node: the codec library built to
// WebAssembly, called through its C API (<gemimg/codec.h>) on bytes in
// memory. No file system, no network: the caller hands over the module's
// bytes and the file's bytes.
//
//   const gemimg = await createGemimg(wasmBytes);
//   const picture = gemimg.decode(fileBytes);
//   picture.result  0, or a negative GEMIMG_E* code (ETRUNCATED still has rgba)
//   picture.rgba    width * height * 4 bytes, or null
//   picture.info    the header's description, or null
//   picture.indexes for a whole picture with a palette: its rows of palette
//                   indexes at info.bits_per_pixel (1, 4 or 8), packed, or null
//   gemimg.probe(firstBytes)  { result, kind_name }: what a file is, from
//                   its first PROBE_BYTES bytes, before it is read whole

"use strict";

const GEMIMG_OK = 0;
const GEMIMG_EUNSUPPORTED = -2;
const GEMIMG_ETRUNCATED = -3;
const GEMIMG_ELIMITS = -4;
const GEMIMG_ENOMEM = -5;
const GEMIMG_FMT_RGBA8 = 2;
const GEMIMG_FMT_NATIVE = 3;

// The probe looks at no more than this many bytes of a file.
const PROBE_BYTES = 54;

// Result names by code, as the page and the tests call them.
const RESULT_NAMES = {
  0: "OK", "-1": "EFORMAT", "-2": "EUNSUPPORTED", "-3": "ETRUNCATED", "-4": "ELIMITS",
  "-5": "ENOMEM", "-6": "EIO", "-7": "EARG", "-8": "EBUFSIZ", "-9": "ESTATE",
};

// The largest picture decoded: a canvas must hold it and its RGBA bytes
// must fit the module's memory with room to spare.
const LIMITS = { width: 32767, height: 32767, pixels: 64 * 1024 * 1024 };

// Fields of gemimg_info in the order of the module's layout table.
const INFO_FIELDS = ["size", "width", "height", "planes", "kind", "bits_per_pixel", "palette_size", "palette",
  "x_dpi", "y_dpi", "version", "header_words", "pattern_length", "pixel_width", "pixel_height"];

// The module's functions this binding calls.
const NEEDED = ["malloc", "free", "gemimg_ctx_new", "gemimg_ctx_free", "gemimg_set_buffer", "gemimg_set_limits",
  "gemimg_get_info", "gemimg_probe", "gemimg_decoded_size", "gemimg_decode_image", "gemimg_rows_decoded", "gemimg_strerror",
  "gemimg_kind_name", "gemimg_version", "gemimg_web_layout_size", "gemimg_web_layout", "gemimg_web_heap_used"];

async function createGemimg(wasmBytes) {
  const imports = {
    env: {
      // The module's memory grew: views of the old buffer are stale, and
      // every read below takes a fresh one.
      emscripten_notify_memory_growth() {},
    },
  };
  const { instance } = await WebAssembly.instantiate(wasmBytes, imports);
  const wasm = instance.exports;
  const missing = NEEDED.filter((name) => typeof wasm[name] !== "function");
  if (missing.length) throw new Error("the decoder module lacks " + missing.join(", "));
  if (wasm._initialize) wasm._initialize();

  const bytes = () => new Uint8Array(wasm.memory.buffer);
  const words = () => new Uint32Array(wasm.memory.buffer);
  const u32 = (ptr) => new DataView(wasm.memory.buffer).getUint32(ptr, true);
  const i32 = (ptr) => new DataView(wasm.memory.buffer).getInt32(ptr, true);
  const cString = (ptr) => {
    const heap = bytes();
    let end = ptr;
    while (heap[end] !== 0) end++;
    return new TextDecoder().decode(heap.subarray(ptr, end));
  };

  const layout = {};
  {
    const count = wasm.gemimg_web_layout_size();
    const table = wasm.gemimg_web_layout() >>> 2;
    if (count < INFO_FIELDS.length) throw new Error("the decoder module is older than this page");
    const w = words();
    INFO_FIELDS.forEach((name, i) => { layout[name] = w[table + i]; });
  }

  function readInfo(ptr) {
    const info = {};
    for (const name of INFO_FIELDS) {
      if (name === "size" || name === "palette") continue;
      info[name] = name === "kind" ? i32(ptr + layout[name]) : u32(ptr + layout[name]);
    }
    const count = Math.min(info.palette_size, 256);
    const heap = bytes();
    const start = ptr + layout.palette;
    info.palette = [];
    for (let i = 0; i < count; i++) {
      info.palette.push([heap[start + 3 * i], heap[start + 3 * i + 1], heap[start + 3 * i + 2]]);
    }
    info.kind_name = cString(wasm.gemimg_kind_name(info.kind));
    return info;
  }

  // Decodes one file. Never throws for bad input: every outcome is a result.
  function decode(fileBytes) {
    const input = fileBytes instanceof Uint8Array ? fileBytes : new Uint8Array(fileBytes);
    const picture = { result: GEMIMG_ENOMEM, info: null, rgba: null, indexes: null, rows: 0 };
    const taken = [];
    const alloc = (n) => {
      const ptr = wasm.malloc(Math.max(n, 1));
      if (ptr !== 0) taken.push(ptr);
      return ptr;
    };
    const ctx = wasm.gemimg_ctx_new();
    try {
      const data = alloc(input.length);
      const info = alloc(layout.size);
      const size = alloc(4);
      if (ctx === 0 || data === 0 || info === 0 || size === 0) return picture;
      bytes().set(input, data);
      wasm.gemimg_set_limits(ctx, LIMITS.width, LIMITS.height, BigInt(LIMITS.pixels));
      let r = wasm.gemimg_set_buffer(ctx, data, input.length);
      if (r === GEMIMG_OK) r = wasm.gemimg_get_info(ctx, info);
      // With a kind not read, an image beyond the limits or a header cut
      // short after its first words, the header's words are still there.
      const described = r === GEMIMG_OK || r === GEMIMG_EUNSUPPORTED || r === GEMIMG_ELIMITS ||
        (r === GEMIMG_ETRUNCATED && u32(info + layout.width) !== 0);
      if (described) {
        picture.info = readInfo(info);
      }
      if (r === GEMIMG_OK) r = wasm.gemimg_decoded_size(ctx, GEMIMG_FMT_RGBA8, size);
      if (r === GEMIMG_OK) {
        const n = u32(size);
        const out = alloc(n);
        if (out === 0) {
          r = GEMIMG_ENOMEM;
        } else {
          r = wasm.gemimg_decode_image(ctx, out, n, GEMIMG_FMT_RGBA8);
          if (r === GEMIMG_OK || r === GEMIMG_ETRUNCATED) picture.rgba = bytes().slice(out, out + n);
          picture.rows = wasm.gemimg_rows_decoded(ctx);
        }
      }
      picture.result = r;
      if (r === GEMIMG_OK && picture.info.palette.length > 0 && picture.info.bits_per_pixel <= 8) {
        picture.indexes = decodeNative(data, input.length);
      }
      return picture;
    } finally {
      for (const ptr of taken) wasm.free(ptr);
      wasm.gemimg_ctx_free(ctx);
    }
  }

  // The palette indexes of a file already decoded whole, at data in the
  // module's memory: a second pass, in the picture's own depth. Null when
  // it fails (the picture in RGBA stays).
  function decodeNative(data, length) {
    const ctx = wasm.gemimg_ctx_new();
    const size = wasm.malloc(4);
    let out = 0;
    try {
      if (ctx === 0 || size === 0) return null;
      wasm.gemimg_set_limits(ctx, LIMITS.width, LIMITS.height, BigInt(LIMITS.pixels));
      if (wasm.gemimg_set_buffer(ctx, data, length) !== GEMIMG_OK) return null;
      if (wasm.gemimg_decoded_size(ctx, GEMIMG_FMT_NATIVE, size) !== GEMIMG_OK) return null;
      const n = u32(size);
      out = wasm.malloc(Math.max(n, 1));
      if (out === 0 || wasm.gemimg_decode_image(ctx, out, n, GEMIMG_FMT_NATIVE) !== GEMIMG_OK) return null;
      return bytes().slice(out, out + n);
    } finally {
      if (out !== 0) wasm.free(out);
      if (size !== 0) wasm.free(size);
      wasm.gemimg_ctx_free(ctx);
    }
  }

  // What the first bytes of a file are (gemimg_probe): OK with the kind's
  // name, EUNSUPPORTED, EFORMAT, or ETRUNCATED where they cannot tell.
  function probe(firstBytes) {
    const input = firstBytes instanceof Uint8Array ? firstBytes : new Uint8Array(firstBytes);
    const n = Math.min(input.length, PROBE_BYTES);
    const data = wasm.malloc(Math.max(n, 1));
    const kind = wasm.malloc(4);
    try {
      if (data === 0 || kind === 0) return { result: GEMIMG_ENOMEM, kind_name: null };
      bytes().set(input.subarray(0, n), data);
      const r = wasm.gemimg_probe(data, n, kind);
      return { result: r, kind_name: r === GEMIMG_OK ? cString(wasm.gemimg_kind_name(i32(kind))) : null };
    } finally {
      if (data !== 0) wasm.free(data);
      if (kind !== 0) wasm.free(kind);
    }
  }

  return {
    decode,
    probe,
    probeBytes: PROBE_BYTES,
    version: cString(wasm.gemimg_version()),
    strerror: (code) => cString(wasm.gemimg_strerror(code)),
    resultName: (code) => RESULT_NAMES[code] || String(code),
    // Bytes the module's heap has handed out, for tests that check a
    // decode keeps nothing.
    heapUsed: () => wasm.gemimg_web_heap_used(),
    limits: LIMITS,
  };
}

if (typeof module !== "undefined") module.exports = { createGemimg };
