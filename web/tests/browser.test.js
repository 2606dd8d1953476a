// The viewer in a real headless Chromium (Debian's), opened from file://,
// once as committed in the repository and once as scripts/web has just
// built it: every shared sample through #open, bad files, details, zoom,
// save as PNG, dropping files, the keyboard, and no request leaving the
// page.

"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { pathToFileURL } = require("url");
const puppeteer = require("puppeteer-core");
const { PNG } = require("pngjs");
const s = require("./support.js");

const chromium = process.env.GEMIMG_CHROMIUM || "/usr/bin/chromium";
const viewport = { width: 1200, height: 800 };

// Bad and odd files, written once for every page.
const fixtureDir = fs.mkdtempSync(path.join(os.tmpdir(), "gemimg-web-"));
function fixture(name, bytes) {
  const file = path.join(fixtureDir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

for (const target of s.pages) {
  describe(`the ${target.name} in headless Chromium`, () => {
    let browser;
    let tab;
    let reference; // the fresh decoder in Node, the picture the page must show
    const blocked = [];
    const pageErrors = [];
    const downloads = new Map(); // guid -> { name, done }
    const downloadDir = fs.mkdtempSync(path.join(os.tmpdir(), "gemimg-web-save-"));
    const url = pathToFileURL(target.file).href;

    before(async () => {
      s.requireFile(target.file, "run scripts/web first");
      s.requireFile(chromium, "scripts/test installs Debian's chromium");
      reference = await s.loadFresh();
      browser = await puppeteer.launch({
        executablePath: chromium,
        headless: true,
        args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
      });
      tab = await browser.newPage();
      await tab.setViewport(viewport);
      // Every request but the page itself and what it makes in memory fails
      // the run.
      await tab.setRequestInterception(true);
      tab.on("request", (request) => {
        const u = request.url();
        if (u === url || u.startsWith("blob:") || u.startsWith("data:")) {
          request.continue();
        } else {
          blocked.push(u);
          request.abort();
        }
      });
      tab.on("pageerror", (e) => pageErrors.push(String(e && e.message || e)));
      tab.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });
      const cdp = await browser.target().createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloadDir, eventsEnabled: true });
      cdp.on("Browser.downloadWillBegin", (e) => downloads.set(e.guid, { name: e.suggestedFilename, done: false }));
      cdp.on("Browser.downloadProgress", (e) => {
        if (e.state === "completed" && downloads.has(e.guid)) downloads.get(e.guid).done = true;
      });
      await tab.goto(url);
      await tab.waitForSelector("body[data-ready]");
    });

    after(async () => {
      if (browser) await browser.close();
    });

    const shownCount = () => tab.evaluate(() => Number(document.body.dataset.shown || 0));
    const waitShown = (before) => tab.waitForFunction(
      (n) => Number(document.body.dataset.shown || 0) > n && !document.body.dataset.busy, {}, before);

    async function open(...files) {
      const before = await shownCount();
      const input = await tab.$("#open");
      await input.uploadFile(...files);
      await waitShown(before);
    }

    async function drop(...files) {
      const before = await shownCount();
      const payload = files.map((f) => ({ name: path.basename(f), b64: fs.readFileSync(f).toString("base64") }));
      const overlay = await tab.evaluate((list) => {
        const dt = new DataTransfer();
        for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
        const view = document.getElementById("view");
        view.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
        const shown = !document.getElementById("drop").hidden;
        view.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
        return shown;
      }, payload);
      await waitShown(before);
      return overlay;
    }

    // What #picture holds: its size, whether it is shown, and the SHA-256
    // of its pixels as RGB.
    const picture = () => tab.evaluate(async () => {
      const c = document.getElementById("picture");
      const out = { width: c.width, height: c.height, hidden: c.hidden, sha: null };
      if (c.hidden || c.width === 0) return out;
      const rgba = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      const rgb = new Uint8Array((rgba.length / 4) * 3);
      for (let i = 0, j = 0; i < rgba.length; i += 4) {
        rgb[j++] = rgba[i];
        rgb[j++] = rgba[i + 1];
        rgb[j++] = rgba[i + 2];
      }
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", rgb));
      out.sha = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
      return out;
    });

    const status = () => tab.$eval("#status", (e) => ({
      text: e.textContent, result: e.dataset.result, file: e.dataset.file, tone: e.className,
    }));

    it("puts the manifest's pixels on #picture for every shared sample chosen through #open", async () => {
      const rows = s.samples();
      assert.ok(rows.length > 0);
      for (const row of rows) {
        await open(row.path);
        const st = await status();
        assert.equal(st.result, "OK", `${row.file}: ${st.text}`);
        assert.equal(st.file, row.file);
        const p = await picture();
        assert.deepEqual([p.width, p.height, p.hidden], [row.width, row.height, false], row.file);
        assert.equal(p.sha, row.expected, row.file);
      }
    });

    it("shows each variant as the core decodes it, and the manifest's pixels once the core reads its kind", async () => {
      const strict = s.variantsLanded(reference);
      for (const row of s.variants()) {
        const ref = reference.decode(fs.readFileSync(row.path));
        await open(row.path);
        const st = await status();
        assert.equal(st.result, reference.resultName(ref.result), `${row.file}: ${st.text}`);
        const p = await picture();
        assert.equal(p.hidden, !ref.rgba, row.file);
        const expected = strict && row.expected ? row.expected : ref.rgba && s.rgbSha256(ref.rgba);
        if (expected) assert.equal(p.sha, expected, row.file);
      }
    });

    describe("files it cannot show whole", () => {
      const sample = () => s.samples().find((r) => r.planes === 4);
      const cases = [
        { name: "random bytes", file: () => fixture("noise.img", s.randomBytes(4096)),
          result: "EFORMAT", tone: "error", text: /is not a GEM image/, shown: false },
        { name: "a text file", file: () => path.join(s.root, "README.md"),
          result: "EFORMAT", tone: "error", text: /README\.md is not a GEM image/, shown: false },
        { name: "a kind it does not read", file: () => fixture("planes64.img", s.unsupportedFile()),
          result: "EUNSUPPORTED", tone: "error", text: /of a kind this viewer does not read \(64\s+planes/, shown: false },
        { name: "a header cut short", file: () => fixture("header.img", fs.readFileSync(sample().path).subarray(0, 10)),
          result: "ETRUNCATED", tone: "error", text: /ends inside its header/, shown: false },
        { name: "a picture too large to show", file: () => fixture("huge.img", s.gemFile([1, 8, 1, 1, 85, 85, 65535, 65535])),
          result: "ELIMITS", tone: "error", text: /is too large to show here: 65535\s\u00d7\s65535 pixels/, shown: false },
        { name: "a picture of no pixels", file: () => fixture("empty.img", s.gemFile([1, 8, 1, 1, 85, 85, 0, 12], [0x80, 1, 0])),
          result: "OK", tone: "warn", text: /has no pixels: its header gives 0\s\u00d7\s12/, shown: false },
        { name: "a picture cut in half", file: () => {
          const bytes = fs.readFileSync(sample().path);
          return fixture("half.img", bytes.subarray(0, bytes.length >> 1));
        }, result: "ETRUNCATED", tone: "warn", text: /ends before its picture does: the first \d+ of \d+\s+rows are shown/, shown: true },
      ];
      for (const c of cases) {
        it(`${c.name}: ${c.result} in #status`, async () => {
          const file = c.file();
          await open(file);
          const st = await status();
          assert.equal(st.result, c.result);
          assert.match(st.text, c.text);
          assert.ok(st.text.includes(path.basename(file)), st.text);
          assert.ok(st.tone.split(" ").includes(c.tone), st.tone);
          const p = await picture();
          assert.equal(p.hidden, !c.shown);
          assert.equal(await tab.$eval("#save", (b) => b.disabled), !c.shown);
          if (c.shown) {
            // The partial picture, exactly as the decoder gives it.
            const ref = reference.decode(fs.readFileSync(file));
            assert.equal(p.sha, s.rgbSha256(ref.rgba));
            assert.ok(st.text.includes(`first ${ref.rows} of`), st.text);
          }
        });
      }
    });

    it("shows width, height, planes, header kind, dpi and the palette's swatches", async () => {
      for (const row of [s.samples().find((r) => r.header === "XIMG"), s.samples().find((r) => r.planes === 1)]) {
        await open(row.path);
        const info = reference.decode(fs.readFileSync(row.path)).info;
        const shown = await tab.evaluate(() => {
          const field = (f) => document.querySelector(`#info dd[data-field="${f}"]`).textContent;
          return {
            name: document.getElementById("file-name").textContent,
            width: field("width"), height: field("height"), planes: field("planes"),
            header: field("header"), resolution: field("resolution"),
            swatches: Array.from(document.querySelectorAll("#palette li"), (li) => getComputedStyle(li).backgroundColor),
          };
        });
        assert.equal(shown.name, row.file);
        assert.equal(shown.width, `${row.width} pixels`);
        assert.equal(shown.height, `${row.height} pixels`);
        assert.equal(shown.planes, String(row.planes));
        assert.ok(shown.header.startsWith(row.header + ","), shown.header);
        const dpi = info.x_dpi === info.y_dpi ? `${info.x_dpi} dpi` : `${info.x_dpi}\u00a0\u00d7\u00a0${info.y_dpi} dpi`;
        assert.equal(shown.resolution, dpi);
        assert.deepEqual(shown.swatches, info.palette.map(([r, g, b]) => `rgb(${r}, ${g}, ${b})`));
        assert.equal(shown.swatches.length, 2 ** row.planes);
      }
    });

    describe("zoom", () => {
      const box = () => tab.evaluate(() => {
        const c = document.getElementById("picture");
        const r = c.getBoundingClientRect();
        const v = document.getElementById("view");
        return {
          width: c.width, height: c.height, cssWidth: r.width, cssHeight: r.height,
          viewWidth: v.clientWidth, viewHeight: v.clientHeight,
          rendering: getComputedStyle(c).imageRendering,
          pressed: Array.from(document.querySelectorAll("[data-zoom]"), (b) => b.getAttribute("aria-pressed") === "true" ? b.id : null).filter(Boolean),
        };
      });
      const small = () => s.samples().find((r) => r.width <= 48 && r.height <= 48);
      const large = () => s.samples().reduce((a, b) => (b.width > a.width ? b : a));

      for (const [id, scale] of [["zoom-1", 1], ["zoom-2", 2], ["zoom-4", 4]]) {
        it(`${id} shows every pixel as ${scale}\u00d7${scale} screen pixels, pixelated, the canvas still 1:1`, async () => {
          const row = small();
          await open(row.path);
          await tab.click(`#${id}`);
          const b = await box();
          assert.deepEqual([b.width, b.height], [row.width, row.height]);
          assert.deepEqual([b.cssWidth, b.cssHeight], [row.width * scale, row.height * scale]);
          assert.equal(b.rendering, "pixelated");
          assert.deepEqual(b.pressed, [id]);
          assert.equal((await picture()).sha, row.expected);
        });
      }

      it("fit enlarges a small picture by a whole number and shrinks a large one into the view", async () => {
        await tab.click("#zoom-fit");
        const row = small();
        await open(row.path);
        let b = await box();
        assert.deepEqual(b.pressed, ["zoom-fit"]);
        const scale = b.cssWidth / row.width;
        assert.ok(Number.isInteger(scale) && scale > 1, `scale ${scale}`);
        assert.equal(b.cssHeight, row.height * scale);
        assert.ok(b.cssWidth <= b.viewWidth && b.cssHeight <= b.viewHeight);
        assert.ok(row.width * (scale + 1) > b.viewWidth || row.height * (scale + 1) > b.viewHeight, "the largest that fits");

        await tab.setViewport({ width: 700, height: 600 });
        const big = large();
        await open(big.path);
        b = await box();
        assert.ok(b.cssWidth < big.width, `${b.cssWidth} of ${big.width}`);
        assert.ok(b.cssWidth <= b.viewWidth + 0.5 && b.cssHeight <= b.viewHeight + 0.5);
        assert.ok(Math.abs(b.cssWidth / b.cssHeight - big.width / big.height) < 0.02);
        assert.equal((await picture()).sha, big.expected);
        await tab.setViewport(viewport);
      });
    });

    describe("save as PNG", () => {
      async function saved(trigger) {
        const before = new Set(downloads.keys());
        await trigger();
        let entry;
        for (let i = 0; i < 600 && !entry; i++) {
          entry = [...downloads.entries()].find(([guid, d]) => !before.has(guid) && d.done);
          if (!entry) await new Promise((r) => setTimeout(r, 50));
        }
        assert.ok(entry, "a download completed");
        const file = path.join(downloadDir, entry[1].name);
        const bytes = fs.readFileSync(file);
        return { name: entry[1].name, png: PNG.sync.read(bytes), bytes };
      }

      it("the Save button writes the picture at 1:1, named after the file", async () => {
        const row = s.samples().find((r) => r.header === "XIMG");
        await open(row.path);
        await tab.click("#zoom-4");
        const { name, png, bytes } = await saved(() => tab.click("#save"));
        assert.equal(name, row.file.replace(/\.img$/, ".png"));
        assert.deepEqual([png.width, png.height], [row.width, row.height]);
        assert.equal(s.rgbSha256(png.data), row.expected);
        assert.ok(png.data.every((b, i) => i % 4 !== 3 || b === 255), "opaque");
        // As the command writes it: the same header (depth and kind), with
        // the file's resolution.
        const tool = s.requireFile(process.env.GEMIMG_TOOL || path.join(s.root, "build/release/cli/gemimg"),
          "build the command first (cmake --preset release && cmake --build --preset release; scripts/test does)");
        const theirs = path.join(fixtureDir, "by-the-command.png");
        require("child_process").execFileSync(tool, ["convert", "--force", "--to", "png", row.path, theirs], { stdio: "pipe" });
        const command = fs.readFileSync(theirs);
        assert.equal(bytes.toString("latin1", 12, 16), "IHDR");
        assert.deepEqual(bytes.subarray(16, 29), command.subarray(16, 29), "the command's IHDR");
        assert.ok(bytes.includes(Buffer.from("pHYs")), "pHYs");
      });

      it("the S key saves too, and a name without .img gets .png added", async () => {
        const row = s.samples().find((r) => r.planes === 1);
        const file = fixture("picture-without-extension", fs.readFileSync(row.path));
        await open(file);
        const { name, png } = await saved(() => tab.keyboard.press("s"));
        assert.equal(name, "picture-without-extension.png");
        assert.equal(s.rgbSha256(png.data), row.expected);
      });
    });

    describe("several files", () => {
      it("dropping two files shows two thumbnails, and choosing one shows its picture", async () => {
        const [a, b] = s.samples().filter((r) => r.planes === 4);
        const overlay = await drop(a.path, b.path);
        assert.ok(overlay, "the drop target shows while files are dragged over the page");
        const strip = await tab.evaluate(() => ({
          hidden: document.getElementById("strip").hidden,
          names: Array.from(document.querySelectorAll("#thumbs button"), (x) => x.title),
          current: Array.from(document.querySelectorAll("#thumbs button"), (x) => x.getAttribute("aria-current")),
          thumbs: document.querySelectorAll("#thumbs canvas").length,
          overlay: !document.getElementById("drop").hidden,
        }));
        assert.deepEqual(strip, { hidden: false, names: [a.file, b.file], current: ["true", "false"], thumbs: 2, overlay: false });
        assert.equal((await picture()).sha, a.expected);
        const before = await shownCount();
        await tab.click('#thumbs button[data-index="1"]');
        await waitShown(before);
        assert.equal((await status()).file, b.file);
        assert.equal((await picture()).sha, b.expected);
      });

      it("a file that cannot be shown gets a thumbnail of its own; one file needs no strip", async () => {
        const good = s.samples()[0];
        await open(good.path, fixture("noise.img", s.randomBytes(512)));
        assert.equal(await tab.$$eval("#thumbs button", (x) => x.length), 2);
        assert.equal(await tab.$eval('#thumbs button[data-index="1"]', (x) => x.getAttribute("aria-label")), "noise.img (cannot be shown)");
        await open(good.path);
        assert.equal(await tab.$eval("#strip", (x) => x.hidden), true);
      });
    });

    describe("keyboard", () => {
      it("Tab reaches every control in order and Enter or Space works them", async () => {
        const [a, b] = s.samples().filter((r) => r.planes === 1);
        await open(a.path, b.path);
        // A click on the heading puts the start of Tab navigation at the top.
        await tab.click("h1");
        const order = [];
        for (let i = 0; i < 9; i++) {
          await tab.keyboard.press("Tab");
          order.push(await tab.evaluate(() => document.activeElement.id || document.activeElement.dataset.index));
        }
        assert.deepEqual(order, ["open", "zoom-fit", "zoom-1", "zoom-2", "zoom-4", "save", "0", "1", "view"]);

        await tab.focus("#zoom-2");
        await tab.keyboard.press("Enter");
        assert.equal(await tab.$eval("#picture", (c) => c.getBoundingClientRect().width), a.width * 2);
        await tab.focus("#zoom-1");
        await tab.keyboard.press("Space");
        assert.equal(await tab.$eval("#picture", (c) => c.getBoundingClientRect().width), a.width);
      });

      it("keys F, 1, 2, 4 zoom; arrows move along the strip; N and P change the file", async () => {
        const [a, b, c] = s.samples().filter((r) => r.planes === 1 && r.width <= 64);
        await open(a.path, b.path, c.path);
        await tab.focus("#view");
        for (const [key, id] of [["4", "zoom-4"], ["2", "zoom-2"], ["1", "zoom-1"], ["f", "zoom-fit"]]) {
          await tab.keyboard.press(key);
          assert.equal(await tab.$eval(`#${id}`, (x) => x.getAttribute("aria-pressed")), "true", key);
        }
        const current = () => tab.evaluate(() => ({
          file: document.getElementById("status").dataset.file,
          focus: document.activeElement.dataset.index,
        }));
        await tab.focus('#thumbs button[data-index="0"]');
        await tab.keyboard.press("ArrowRight");
        assert.deepEqual(await current(), { file: b.file, focus: "1" });
        await tab.keyboard.press("End");
        assert.deepEqual(await current(), { file: c.file, focus: "2" });
        await tab.keyboard.press("ArrowRight");
        assert.deepEqual(await current(), { file: a.file, focus: "0" });
        await tab.focus("#view");
        await tab.keyboard.press("p");
        assert.equal((await current()).file, c.file);
        await tab.keyboard.press("n");
        assert.equal((await current()).file, a.file);
        assert.equal((await picture()).sha, a.expected);
      });
    });

    it("writes a screenshot under build/web/ for a person to look at", async () => {
      const rows = s.samples().filter((r) => r.header === "XIMG").slice(0, 4);
      await open(...rows.map((r) => r.path));
      await tab.click("#zoom-fit");
      const file = path.join(s.outDir, target.name === "fresh build" ? "screenshot.png" : "screenshot-committed.png");
      await tab.screenshot({ path: file });
      const png = PNG.sync.read(fs.readFileSync(file));
      assert.deepEqual([png.width, png.height], [viewport.width, viewport.height]);
    });

    it("says that nothing leaves the computer, sent no request anywhere and raised no error", async () => {
      assert.match(await tab.$eval("#privacy", (e) => e.textContent), /nothing is\s+uploaded/);
      assert.deepEqual(blocked, []);
      assert.deepEqual(pageErrors, []);
    });
  });
}
