// node decode.cjs NODE_MODULES js|wasm IN.ts|IN.m1v OUT.yuv
// Every picture JSMpeg draws, as I420 at the coded size: from a transport
// stream through its own TS demuxer, or from the video stream alone; with
// its JavaScript MPEG-1 decoder or its WebAssembly one (the player's
// choice where the browser has WebAssembly), each with the player's
// default 512 KiB video buffer.
'use strict';
const fs = require('fs');
const path = require('path');

// The package is an ES module; its UMD build is evaluated as a CommonJS one.
const umd = path.join(process.argv[2], '@cycjimmy/jsmpeg-player/dist/jsmpeg-player.umd.js');
globalThis.window = globalThis;  // its clock reads window.performance
const module_ = { exports: {} };
new Function('module', 'exports', fs.readFileSync(umd, 'utf8'))(module_, module_.exports);
const JSMpeg = module_.exports;
const [kind, input, output] = process.argv.slice(3);

function run(wasmModule) {
  const options = { videoBufferSize: 512 * 1024, decodeFirstFrame: false, wasmModule };
  const video = wasmModule ? new JSMpeg.Decoder.MPEG1VideoWASM(options) : new JSMpeg.Decoder.MPEG1Video(options);
  const out = fs.openSync(output, 'w');
  let pictures = 0;
  let width = 0, height = 0;
  video.connect({
    render(y, cr, cb) {
      fs.writeSync(out, y);
      fs.writeSync(out, cb);
      fs.writeSync(out, cr);
      ++pictures;
    },
    resize(w, h) {
      width = w;
      height = h;
    },
  });
  const data = fs.readFileSync(input);
  const bytes = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  if (input.endsWith('.ts')) {
    const demuxer = new JSMpeg.Demuxer.TS({});
    demuxer.connect(JSMpeg.Demuxer.TS.STREAM.VIDEO_1, video);
    demuxer.write(bytes);
  } else {
    video.write(0, [new Uint8Array(bytes)]);
  }
  // decode() gives up at a start code other than a picture's (a GOP
  // header), as the player does between two of its calls: call it until
  // the bits stop moving.
  for (let last = -1; video.bufferGetIndex() !== last;) {
    last = video.bufferGetIndex();
    video.decode();
  }
  fs.closeSync(out);
  // Pictures are drawn at the coded size: whole macroblocks.
  console.log(`${pictures} ${(width + 15) & ~15} ${(height + 15) & ~15}`);
}

if (kind === 'wasm') {
  const wasm = new JSMpeg.WASMModule();
  wasm.loadFromBuffer(JSMpeg.Base64ToArrayBuffer(JSMpeg.WASM_BINARY_INLINED), () => run(wasm));
} else {
  run(null);
}
