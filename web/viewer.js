// The viewer: files in through the picker or a drop, each decoded by the
// WebAssembly decoder, the chosen one drawn 1:1 into #picture and zoomed
// with CSS. Nothing here reaches the network.

"use strict";

const $ = (id) => document.getElementById(id);
const el = {
  open: $("open"), status: $("status"), strip: $("strip"), thumbs: $("thumbs"), view: $("view"),
  hint: $("hint"), picture: $("picture"), details: $("details"), fileName: $("file-name"),
  info: $("info"), palette: $("palette"), save: $("save"), drop: $("drop"),
  zoom: Array.from(document.querySelectorAll("[data-zoom]")),
};

const state = {
  decoder: null, // the module's exports, once loaded
  files: [],     // { name, picture, image, error }
  current: -1,
  zoom: "fit",
  opened: 0,     // counts the files shown, for whoever waits on the page
};

function plural(n, one, many) {
  return n + "\u00a0" + (n === 1 ? one : many);
}

function setStatus(text, tone, result, name) {
  el.status.textContent = text;
  el.status.className = "status" + (tone ? " " + tone : "");
  if (result) el.status.dataset.result = result;
  else delete el.status.dataset.result;
  if (name !== undefined) el.status.dataset.file = name;
  else delete el.status.dataset.file;
}

// What to tell the user about one decoded file.
function describe(file) {
  const { name, picture: p, error } = file;
  if (error) return { text: name + " could not be read: " + error, tone: "error", result: "EREAD" };
  const info = p.info;
  const result = state.decoder.resultName(p.result);
  switch (result) {
  case "OK":
    if (!file.image) {
      return {
        text: name + " has no pixels: its header gives " + info.width + "\u00a0\u00d7\u00a0" + info.height + ".",
        tone: "warn", result,
      };
    }
    return {
      text: name + ": " + info.width + "\u00a0\u00d7\u00a0" + info.height + " pixels, " +
        plural(info.planes, "plane", "planes") + ", " + info.kind_name + " header.",
      tone: "", result,
    };
  case "ETRUNCATED":
    if (p.rgba) {
      return {
        text: name + " ends before its picture does: the first " + p.rows + " of " +
          plural(info.height, "row", "rows") + " are shown, the rest is left white.",
        tone: "warn", result,
      };
    }
    return { text: name + " ends inside its header: there is no picture to show.", tone: "error", result };
  case "EFORMAT":
    return {
      text: name + " is not a GEM image (.img), or its data is damaged beyond reading.",
      tone: "error", result,
    };
  case "EUNSUPPORTED":
    return {
      text: name + " is a GEM image of a kind this viewer does not read" +
        (info ? " (" + plural(info.planes, "plane", "planes") + ", a header of " + info.header_words +
          " words)" : "") + ".",
      tone: "error", result,
    };
  case "ELIMITS":
    return {
      text: name + " is too large to show here" +
        (info ? ": " + info.width + "\u00a0\u00d7\u00a0" + info.height + " pixels" : "") +
        " (at most " + state.decoder.limits.pixels.toLocaleString("en") + " pixels, " +
        state.decoder.limits.width + " on a side).",
      tone: "error", result,
    };
  case "ENOMEM":
    return { text: "There was not enough memory to decode " + name + ".", tone: "error", result };
  default:
    return { text: name + ": " + state.decoder.strerror(p.result) + ".", tone: "error", result };
  }
}

function decodeBytes(name, bytes) {
  try {
    const picture = state.decoder.decode(bytes);
    let image = null;
    // A header may give a width or height of 0: a picture of no pixels.
    if (picture.rgba && picture.rgba.length > 0) {
      image = new ImageData(new Uint8ClampedArray(picture.rgba.buffer, 0, picture.rgba.length),
        picture.info.width, picture.info.height);
    }
    return { name, picture, image, error: null };
  } catch (e) {
    // A fault in the decoder: start it afresh for the next file.
    state.decoder = null;
    return { name, picture: null, image: null, error: String(e && e.message || e) };
  }
}

// A small copy of the picture for the strip of files.
function thumbnail(file) {
  if (!file.image) {
    const box = document.createElement("span");
    box.className = "broken";
    box.textContent = "!";
    box.setAttribute("aria-hidden", "true");
    return box;
  }
  const { width, height } = file.image;
  const scale = Math.min(104 / width, 72 / height);
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(width * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  canvas.setAttribute("aria-hidden", "true");
  const full = document.createElement("canvas");
  full.width = width;
  full.height = height;
  full.getContext("2d").putImageData(file.image, 0, 0);
  const g = canvas.getContext("2d");
  g.imageSmoothingEnabled = scale < 1;
  g.imageSmoothingQuality = "high";
  g.drawImage(full, 0, 0, canvas.width, canvas.height);
  return canvas;
}

function buildStrip() {
  el.thumbs.replaceChildren();
  el.strip.hidden = state.files.length < 2;
  if (el.strip.hidden) return;
  state.files.forEach((file, i) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.index = String(i);
    button.title = file.name;
    button.setAttribute("aria-label", file.name + (file.image ? "" : " (cannot be shown)"));
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = file.name;
    button.append(thumbnail(file), label);
    button.addEventListener("click", () => select(i));
    item.append(button);
    el.thumbs.append(item);
  });
}

function fillDetails(file) {
  const info = file.picture && file.picture.info;
  el.details.hidden = !info;
  el.info.replaceChildren();
  el.palette.replaceChildren();
  if (!info) return;
  el.fileName.textContent = file.name;
  // A decoded picture without a palette is true colour; a header of a kind
  // not read says nothing of its colours.
  const decoded = Boolean(file.picture.rgba);
  const trueColour = decoded && info.palette_size === 0;
  const rows = [
    ["Width", info.width + " pixels"],
    ["Height", info.height + " pixels"],
    ["Planes", String(info.planes)],
    ["Header", info.kind_name + ", " + info.header_words + " words, version " + info.version],
    ["Resolution", info.x_dpi === info.y_dpi ? info.x_dpi + " dpi" : info.x_dpi + "\u00a0\u00d7\u00a0" + info.y_dpi + " dpi"],
    ["Pixel size", info.pixel_width && info.pixel_height
      ? info.pixel_width + "\u00a0\u00d7\u00a0" + info.pixel_height + " \u00b5m" : "not given"],
    ["Colours", info.palette_size ? info.palette_size + " in the palette" : (trueColour ? "true colour" : "\u2013")],
  ];
  for (const [term, value] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    dd.dataset.field = term.toLowerCase().replace(/ /g, "-");
    el.info.append(dt, dd);
  }
  el.palette.classList.toggle("large", info.palette.length > 16);
  if (info.palette.length === 0) {
    const none = document.createElement("li");
    none.className = "none";
    none.textContent = trueColour ? "None: every pixel holds its own colour." : "None read.";
    el.palette.append(none);
  }
  info.palette.forEach(([r, g, b], i) => {
    const swatch = document.createElement("li");
    swatch.style.background = "rgb(" + r + "," + g + "," + b + ")";
    swatch.title = i + ": " + r + ", " + g + ", " + b;
    swatch.setAttribute("aria-label", "colour " + i + ": red " + r + ", green " + g + ", blue " + b);
    el.palette.append(swatch);
  });
}

function applyZoom() {
  for (const b of el.zoom) b.setAttribute("aria-pressed", String(b.dataset.zoom === state.zoom));
  const c = el.picture;
  if (c.hidden || c.width === 0) return;
  let scale;
  if (state.zoom === "fit") {
    const style = getComputedStyle(el.view);
    const w = el.view.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const h = el.view.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    scale = Math.min(w / c.width, h / c.height);
    // Enlarged, every pixel the same size; reduced, as large as fits.
    if (scale >= 1) scale = Math.floor(scale);
    if (!(scale > 0)) scale = 1;
  } else {
    scale = Number(state.zoom);
  }
  c.style.width = c.width * scale + "px";
  c.style.height = c.height * scale + "px";
  c.dataset.scale = String(scale);
}

function setZoom(zoom) {
  state.zoom = zoom;
  applyZoom();
}

function select(index) {
  if (index < 0 || index >= state.files.length) return;
  state.current = index;
  const file = state.files[index];
  const c = el.picture;
  if (file.image) {
    c.width = file.image.width;
    c.height = file.image.height;
    c.getContext("2d").putImageData(file.image, 0, 0);
    c.hidden = false;
    c.setAttribute("role", "img");
    c.setAttribute("aria-label", file.name + ", " + file.image.width + " by " + file.image.height + " pixels");
  } else {
    c.width = 0;
    c.height = 0;
    c.hidden = true;
  }
  el.hint.hidden = true;
  el.save.disabled = !file.image;
  for (const b of el.thumbs.querySelectorAll("button")) {
    b.setAttribute("aria-current", String(Number(b.dataset.index) === index));
  }
  fillDetails(file);
  applyZoom();
  const { text, tone, result } = describe(file);
  const position = state.files.length > 1 ? " (file " + (index + 1) + " of " + state.files.length + ")" : "";
  setStatus(text + position, tone, result, file.name);
  document.body.dataset.shown = String(++state.opened);
}

function pngName(name) {
  return name.replace(/\.x?img$/i, "") + ".png";
}

// Saves the picture as the command would convert it: a palette image at the
// file's depth where it has a palette, RGB otherwise, with its resolution.
async function save() {
  const file = state.files[state.current];
  if (!file || !file.image) return;
  let bytes;
  try {
    bytes = await encodePng(file.picture);
  } catch (e) {
    setStatus("The picture could not be turned into a PNG file.", "error", "EPNG", file.name);
    return;
  }
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
  link.download = pngName(file.name);
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

async function ensureDecoder() {
  if (state.decoder) return state.decoder;
  const bytes = Uint8Array.from(atob(GEMIMG_WASM), (ch) => ch.charCodeAt(0));
  state.decoder = await createGemimg(bytes);
  return state.decoder;
}

async function openFiles(list) {
  const files = Array.from(list || []);
  if (files.length === 0) return;
  document.body.dataset.busy = "1";
  setStatus("Reading " + plural(files.length, "file", "files") + "\u2026", "", null);
  const opened = [];
  for (const f of files) {
    try {
      await ensureDecoder();
    } catch (e) {
      setStatus("The decoder could not be started in this browser: " + (e && e.message || e), "error", "EDECODER");
      delete document.body.dataset.busy;
      return;
    }
    let bytes = null;
    try {
      // A file that is no GEM image by its first bytes is not read whole.
      const head = new Uint8Array(await f.slice(0, state.decoder.probeBytes).arrayBuffer());
      const probed = state.decoder.probe(head);
      if (state.decoder.resultName(probed.result) === "EFORMAT") {
        opened.push({ name: f.name, picture: { result: probed.result, info: null, rgba: null, rows: 0 },
          image: null, error: null });
        continue;
      }
      bytes = new Uint8Array(await f.arrayBuffer());
    } catch (e) {
      opened.push({ name: f.name, picture: null, image: null, error: String(e && e.message || e) });
      continue;
    }
    opened.push(decodeBytes(f.name, bytes));
  }
  state.files = opened;
  buildStrip();
  select(0);
  delete document.body.dataset.busy;
}

function moveBy(step) {
  if (state.files.length < 2) return;
  const next = (state.current + step + state.files.length) % state.files.length;
  select(next);
  const button = el.thumbs.querySelector('button[data-index="' + next + '"]');
  if (button && el.strip.contains(document.activeElement)) button.focus();
}

function onKey(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const target = event.target;
  if (target && target.matches && target.matches("input:not([type=file]), textarea")) return;
  if (el.strip.contains(target)) {
    const moves = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
    if (event.key in moves) {
      moveBy(moves[event.key]);
      event.preventDefault();
      return;
    }
    if (event.key === "Home" || event.key === "End") {
      select(event.key === "Home" ? 0 : state.files.length - 1);
      el.thumbs.querySelector('button[data-index="' + state.current + '"]').focus();
      event.preventDefault();
      return;
    }
  }
  const key = event.key.toLowerCase();
  if (key === "f" || key === "1" || key === "2" || key === "4") setZoom(key === "f" ? "fit" : key);
  else if (key === "s") save();
  else if (key === "n") moveBy(1);
  else if (key === "p") moveBy(-1);
  else return;
  event.preventDefault();
}

function hasFiles(event) {
  return event.dataTransfer && Array.from(event.dataTransfer.types || []).includes("Files");
}

function wire() {
  el.open.addEventListener("change", async () => {
    await openFiles(el.open.files);
    el.open.value = "";
  });
  for (const b of el.zoom) b.addEventListener("click", () => setZoom(b.dataset.zoom));
  el.save.addEventListener("click", save);
  document.addEventListener("keydown", onKey);
  window.addEventListener("dragover", (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    el.drop.hidden = false;
  });
  window.addEventListener("dragleave", (event) => {
    if (event.relatedTarget === null) el.drop.hidden = true;
  });
  window.addEventListener("drop", (event) => {
    event.preventDefault();
    el.drop.hidden = true;
    if (event.dataTransfer) openFiles(event.dataTransfer.files);
  });
  new ResizeObserver(() => { if (state.zoom === "fit") applyZoom(); }).observe(el.view);
}

async function start() {
  wire();
  try {
    await ensureDecoder();
    setStatus("Ready: open a GEM image (.img), or drop one on the page.", "", null);
    document.body.dataset.ready = "1";
  } catch (e) {
    setStatus("The decoder could not be started in this browser: " + (e && e.message || e), "error", "EDECODER");
  }
}

start();
