// The decoder of the page, loaded in Node without a browser: the module
// scripts/web builds and the one inlined in the committed page decode every
// shared sample to its expected picture, report bad input with the right
// result, keep nothing on the heap, and fit the size budget.

"use strict";

const { describe, it, before } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const s = require("./support.js");

const WASM_BUDGET = 64 * 1024;
const PAGE_BUDGET = 150 * 1024;

describe("size budget and the page's promises", () => {
  it("the fresh .wasm, and the one in the committed page, are at most 64 KB", () => {
    assert.ok(fs.statSync(s.requireFile(s.freshWasm, "run scripts/web first")).size <= WASM_BUDGET);
    assert.ok(s.wasmOfPage(s.pages[0].file).length <= WASM_BUDGET);
  });

  for (const page of s.pages) {
    it(`the ${page.name} is at most 150 KB, forbids every connection and names no other place`, () => {
      const html = fs.readFileSync(s.requireFile(page.file, "run scripts/web first"), "utf8");
      assert.ok(Buffer.byteLength(html) <= PAGE_BUDGET, `${Buffer.byteLength(html)} bytes`);
      const csp = /<meta http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html);
      assert.ok(csp, "a Content-Security-Policy");
      assert.match(csp[1], /default-src 'none'/);
      assert.match(csp[1], /connect-src 'none'/);
      assert.doesNotMatch(html, /\b(https?|wss?|ftp):\/\//i);
      for (const id of ["open", "picture", "status"]) assert.match(html, new RegExp(`id="${id}"`));
      assert.match(html, /<input type="file" id="open"/);
      assert.match(html, /<canvas id="picture"/);
    });
  }
});

for (const which of ["fresh build", "committed page"]) {
  describe(`decoder of the ${which}, in Node`, () => {
    let gemimg;
    before(async () => {
      gemimg = which === "fresh build"
        ? await s.loadFresh()
        : await s.createGemimg(s.wasmOfPage(s.pages[0].file));
    });

    it("decodes every shared sample to the manifest's picture and header", () => {
      const rows = s.samples();
      assert.ok(rows.length > 0);
      for (const row of rows) {
        const p = gemimg.decode(fs.readFileSync(row.path));
        assert.equal(gemimg.resultName(p.result), "OK", row.file);
        assert.deepEqual([p.info.width, p.info.height, p.info.planes, p.info.header_words],
          [row.width, row.height, row.planes, Number(row.header_words)], row.file);
        assert.equal(p.info.kind_name, row.header, row.file);
        assert.equal(p.rows, row.height, row.file);
        assert.equal(p.rgba.length, row.width * row.height * 4, row.file);
        assert.equal(s.rgbSha256(p.rgba), row.expected, row.file);
      }
    });

    it("decodes the variants: the manifest's picture once the core reads their kinds, a clear result always", () => {
      const strict = s.variantsLanded(gemimg);
      let matched = 0;
      let withPicture = 0;
      for (const row of s.variants()) {
        const p = gemimg.decode(fs.readFileSync(row.path));
        const result = gemimg.resultName(p.result);
        if (row.expected) withPicture++;
        if (row.expected && p.rgba && s.rgbSha256(p.rgba) === row.expected) matched++;
        else if (row.expected && strict) assert.fail(`${row.file} (${row.variant}): ${result}, not the manifest's picture`);
        // Whatever the outcome, it is one of the results and a picture
        // comes with exactly OK and ETRUNCATED.
        assert.ok(["OK", "EFORMAT", "EUNSUPPORTED", "ETRUNCATED"].includes(result), `${row.file}: ${result}`);
        assert.equal(Boolean(p.rgba), result === "OK" || result === "ETRUNCATED", row.file);
        // A damaged copy whose records still fill every row reads as whole,
        // as it does in the other readers: nothing in it tells the damage.
      }
      console.log(`# variants: ${matched} of ${withPicture} with a picture match the manifest` +
        (strict ? "" : " (the core does not read every kind yet)"));
    });

    it("probes every sample, variant and bad input from its first bytes as the decoder reads it whole", () => {
      const rows = [...s.samples(), ...s.variants()];
      const inputs = rows.map((r) => [r.file, fs.readFileSync(r.path)]);
      inputs.push(["noise", s.randomBytes(4096)], ["unsupported", s.unsupportedFile()],
        ["text", Buffer.from("# gemimg\n".repeat(20))], ["empty", Buffer.alloc(0)]);
      const before = gemimg.heapUsed();
      for (const [name, bytes] of inputs) {
        const whole = gemimg.decode(bytes);
        const p = gemimg.probe(bytes.subarray(0, gemimg.probeBytes));
        const result = gemimg.resultName(whole.result);
        if (result === "OK" || (result === "ETRUNCATED" && whole.rgba)) {
          assert.equal(gemimg.resultName(p.result), "OK", name);
          assert.equal(p.kind_name, whole.info.kind_name, name);
        } else if (result === "EFORMAT") {
          assert.equal(gemimg.resultName(p.result), bytes.length === 0 ? "ETRUNCATED" : "EFORMAT", name);
        } else if (result === "EUNSUPPORTED") {
          assert.equal(gemimg.resultName(p.result), "EUNSUPPORTED", name);
        }
        assert.equal(gemimg.heapUsed(), before, name);
      }
    });

    it("keeps nothing on the heap after a picture or any error", () => {
      const before = gemimg.heapUsed();
      const inputs = [...s.samples().slice(0, 5), ...s.variants()].map((r) => fs.readFileSync(r.path));
      const half = fs.readFileSync(s.samples()[0].path);
      inputs.push(Buffer.alloc(0), s.randomBytes(4096), half.subarray(0, half.length >> 1), half.subarray(0, 10),
        s.unsupportedFile(), s.gemFile([1, 8, 1, 1, 85, 85, 65535, 65535]));
      for (const bytes of inputs) {
        gemimg.decode(bytes);
        assert.equal(gemimg.heapUsed(), before);
      }
    });
  });
}

describe("bad input, in Node", () => {
  let gemimg;
  before(async () => { gemimg = await s.loadFresh(); });

  const sample = () => fs.readFileSync(s.samples().find((r) => r.planes === 4).path);
  const cases = [
    { name: "random bytes", bytes: () => s.randomBytes(4096), result: "EFORMAT" },
    { name: "an empty file", bytes: () => Buffer.alloc(0), result: "EFORMAT" },
    { name: "a text file", bytes: () => Buffer.from("# gemimg\n\nA format filter.\n".repeat(20)), result: "EFORMAT" },
    { name: "a PNG file", bytes: () => Buffer.from("89504e470d0a1a0a0000000d49484452", "hex"), result: "EFORMAT" },
    { name: "a header cut short", bytes: () => sample().subarray(0, 10), result: "ETRUNCATED", picture: false },
    { name: "a kind no reader knows (64 planes)", bytes: s.unsupportedFile, result: "EUNSUPPORTED", picture: false, info: { planes: 64, header_words: 8, width: 16 } },
    { name: "65535 x 65535 pixels", bytes: () => s.gemFile([1, 8, 1, 1, 85, 85, 65535, 65535]), result: "ELIMITS", picture: false, info: { width: 65535, height: 65535 } },
  ];
  for (const c of cases) {
    it(`${c.name} gives ${c.result}`, () => {
      const p = gemimg.decode(c.bytes());
      assert.equal(gemimg.resultName(p.result), c.result);
      if (c.picture === false) assert.equal(p.rgba, null);
      if (c.info) for (const [k, v] of Object.entries(c.info)) assert.equal(p.info[k], v, k);
    });
  }

  it("a sample cut in half gives ETRUNCATED with its complete rows, the rest white", () => {
    const whole = sample();
    const full = gemimg.decode(whole);
    const p = gemimg.decode(whole.subarray(0, whole.length >> 1));
    assert.equal(gemimg.resultName(p.result), "ETRUNCATED");
    const rowBytes = full.info.width * 4;
    assert.ok(p.rows > 0 && p.rows < full.info.height, `${p.rows} rows`);
    assert.deepEqual(p.rgba.subarray(0, p.rows * rowBytes), full.rgba.subarray(0, p.rows * rowBytes));
    assert.ok(p.rgba.subarray((p.rows + 1) * rowBytes).every((b) => b === 255));
  });

  it("damaged copies of the samples never trap and keep nothing: a result for each", () => {
    const rows = s.samples();
    const before = gemimg.heapUsed();
    const noise = s.randomBytes(3 * 2000, 12345);
    for (let i = 0; i < 2000; i++) {
      const bytes = Buffer.from(fs.readFileSync(rows[i % rows.length].path));
      // One byte changed, somewhere past the first 8 in three of four copies.
      const at = (noise[3 * i] << 8 | noise[3 * i + 1]) % bytes.length;
      bytes[i % 4 === 0 ? at % 16 : Math.max(at, 8)] ^= noise[3 * i + 2] | 1;
      const p = gemimg.decode(bytes);
      const result = gemimg.resultName(p.result);
      assert.ok(["OK", "EFORMAT", "EUNSUPPORTED", "ETRUNCATED", "ELIMITS"].includes(result), `copy ${i}: ${result}`);
      if (p.rgba) assert.equal(p.rgba.length, 4 * p.info.width * p.info.height);
    }
    assert.equal(gemimg.heapUsed(), before);
  });

  it("a sample cut anywhere in its pixels gives a partial picture; inside its header, no picture", () => {
    const row = s.samples().find((r) => r.header === "XIMG");
    const whole = fs.readFileSync(row.path);
    const headerBytes = 2 * Number(row.header_words);
    for (let n = 0; n < whole.length; n += 5) {
      const p = gemimg.decode(whole.subarray(0, n));
      const name = gemimg.resultName(p.result);
      if (n >= headerBytes) {
        assert.equal(name, "ETRUNCATED", `${n} bytes`);
        assert.ok(p.rgba && p.rows < row.height, `${n} bytes`);
      } else {
        assert.ok(["ETRUNCATED", "EFORMAT", "EUNSUPPORTED"].includes(name), `${n} bytes: ${name}`);
        assert.equal(p.rgba, null, `${n} bytes`);
      }
    }
  });
});

// PNG files as the page saves them, beside the command's: the same form and
// chunks (header, palette, resolution) and the same pixels.
describe("saved PNG files, in Node", () => {
  const { encodePng, pixelsPerMetre } = require("../png.js");
  const { PNG } = require("pngjs");
  const { execFileSync } = require("child_process");
  const os = require("os");
  const path = require("path");
  let gemimg;
  let tool;
  let work;
  before(async () => {
    gemimg = await s.loadFresh();
    tool = s.requireFile(process.env.GEMIMG_TOOL || path.join(s.root, "build/release/cli/gemimg"),
      "build the command first (cmake --preset release && cmake --build --preset release; scripts/test does)");
    work = fs.mkdtempSync(path.join(os.tmpdir(), "gemimg-web-png-"));
  });

  // The chunks of a PNG file but the image data: name -> bytes.
  function chunks(bytes) {
    const buf = Buffer.from(bytes);
    assert.deepEqual([...buf.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
    const out = {};
    for (let at = 8; at < buf.length;) {
      const length = buf.readUInt32BE(at);
      const type = buf.toString("latin1", at + 4, at + 8);
      if (type !== "IDAT" && type !== "IEND") out[type] = buf.subarray(at + 8, at + 8 + length).toString("hex");
      at += 12 + length;
    }
    return out;
  }

  function files() {
    const repository = fs.readdirSync(path.join(s.root, "samples")).filter((f) => f.endsWith(".img"))
      .map((f) => ({ file: f, path: path.join(s.root, "samples", f), expected: null }));
    return [...repository, ...s.samples(), ...s.variants()].filter((r) => !r.variant || r.expected);
  }

  it("every picture the page reads whole is saved with the command's header, palette and pHYs, and its pixels", async () => {
    let palettes = 0;
    let trueColour = 0;
    const forms = new Set();
    for (const row of files()) {
      const p = gemimg.decode(fs.readFileSync(row.path));
      if (gemimg.resultName(p.result) !== "OK") continue;
      const ours = await encodePng(p);
      const theirs = path.join(work, "out.png");
      execFileSync(tool, ["convert", "--to", "png", row.path, theirs], { stdio: "pipe" });
      assert.deepEqual(chunks(ours), chunks(fs.readFileSync(theirs)), row.file);
      const read = PNG.sync.read(Buffer.from(ours));
      assert.deepEqual(Buffer.from(read.data), Buffer.from(p.rgba), row.file);
      if (row.expected) assert.equal(s.rgbSha256(read.data), row.expected, row.file);
      if (p.indexes) palettes++;
      else trueColour++;
      const header = Buffer.from(chunks(ours).IHDR, "hex");
      forms.add(`${header[8]} bits, type ${header[9]}`);
    }
    assert.ok(palettes > 50 && trueColour > 5, `${palettes} palette and ${trueColour} true colour pictures`);
    // 1-bit grey, palettes of several depths, grey of 8 bits and the like.
    assert.ok(forms.size >= 5, [...forms].join(", "));
  });

  // The palette of a file: its entries as "rrggbb" strings.
  function entries(c) {
    return (c.PLTE || "").match(/.{6}/g) || [];
  }

  it("a palette picture gets the colours it uses, each once, at the fewest bits; the resolution in pixels per metre", async () => {
    let shrunk = 0;
    for (const row of s.samples().filter((r) => r.planes === 4 || r.planes === 8)) {
      const p = gemimg.decode(fs.readFileSync(row.path));
      if (gemimg.resultName(p.result) !== "OK") continue;
      const c = chunks(await encodePng(p));
      const header = Buffer.from(c.IHDR, "hex");
      const [depth, type] = [header[8], header[9]];
      const used = new Set();
      for (let i = 0; i < p.rgba.length; i += 4) used.add(Buffer.from(p.rgba.subarray(i, i + 3)).toString("hex"));
      if (type === 3) {
        const plte = entries(c);
        assert.equal(new Set(plte).size, plte.length, `${row.file}: an entry twice`);
        assert.deepEqual(new Set(plte), used, row.file);
        assert.equal(depth, plte.length <= 2 ? 1 : plte.length <= 4 ? 2 : plte.length <= 16 ? 4 : 8, row.file);
      } else {
        assert.equal(type, 0, row.file); // grey
        assert.ok([...used].every((h) => h.slice(0, 2) === h.slice(2, 4) && h.slice(2, 4) === h.slice(4)), row.file);
      }
      if (depth < p.info.bits_per_pixel || entries(c).length < p.info.palette.length) shrunk++;
      const phys = Buffer.from(c.pHYs, "hex");
      assert.deepEqual([phys.readUInt32BE(0), phys.readUInt32BE(4), phys[8]],
        [pixelsPerMetre(p.info.x_dpi), pixelsPerMetre(p.info.y_dpi), 1]);
    }
    assert.ok(shrunk > 0, "no picture whose form is smaller than its own");
    assert.deepEqual([pixelsPerMetre(72), pixelsPerMetre(150), pixelsPerMetre(300)], [2835, 5906, 11811]);
  });

  it("a truncated picture is saved in the form of what was read, the rest white", async () => {
    const whole = fs.readFileSync(s.samples().find((r) => r.planes === 4).path);
    const p = gemimg.decode(whole.subarray(0, whole.length >> 1));
    assert.equal(gemimg.resultName(p.result), "ETRUNCATED");
    assert.equal(p.indexes, null);
    const ours = await encodePng(p);
    // At most the 16 colours and white: a palette (or grey), not RGB.
    assert.ok([0, 3].includes(Buffer.from(chunks(ours).IHDR, "hex")[9]));
    assert.deepEqual(Buffer.from(PNG.sync.read(Buffer.from(ours)).data), Buffer.from(p.rgba));
  });
});
