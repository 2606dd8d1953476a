// Puts the viewer together as one page: web/viewer.html with its style,
// its scripts and the decoder's WebAssembly inlined, so that it opens from
// a file and needs nothing else.
//
//   node web/assemble.js DECODER.wasm OUT.html

"use strict";

const fs = require("fs");
const path = require("path");
const { createGemimg } = require("./gemimg.js");

async function main() {
  const [wasmPath, outPath] = process.argv.slice(2);
  if (!wasmPath || !outPath) {
    console.error("usage: node web/assemble.js DECODER.wasm OUT.html");
    process.exit(2);
  }
  const here = __dirname;
  const read = (name) => fs.readFileSync(path.join(here, name), "utf8");
  const wasm = fs.readFileSync(wasmPath);
  // The version comes from the decoder itself, which also proves it loads.
  const { version } = await createGemimg(wasm);

  const parts = {
    VIEWER_CSS: read("viewer.css").trimEnd(),
    GEMIMG_JS: read("gemimg.js").trimEnd(),
    PNG_JS: read("png.js").trimEnd(),
    VIEWER_JS: read("viewer.js").trimEnd(),
    GEMIMG_WASM: wasm.toString("base64"),
    GEMIMG_VERSION: version,
  };
  for (const [name, text] of Object.entries(parts)) {
    if (/<\/(script|style)/i.test(text)) throw new Error(name + " holds a closing tag and cannot be inlined");
  }
  let page = read("viewer.html");
  page = page.replace(/@([A-Z_]+)@/g, (whole, name) => {
    if (!(name in parts)) throw new Error("viewer.html names an unknown part " + whole);
    return parts[name];
  });
  fs.mkdirSync(path.dirname(outPath), { recursive: true });
  fs.writeFileSync(outPath, page);
}

main().catch((e) => {
  console.error("assemble: " + (e && e.message || e));
  process.exit(1);
});
