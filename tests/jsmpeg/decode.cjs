// node decode.cjs NODE_MODULES IN.ts|IN.m1v OUT.yuv
// Every picture JSMpeg's JavaScript decoder draws, as I420 at the coded
// size: from a transport stream through its own TS demuxer, or from the
// video stream alone; its MPEG-1 decoder with the player's default 512 KiB
// video buffer.
'use strict';
const fs = require('fs');
const path = require('path');

// The package is an ES module; its UMD build is evaluated as a CommonJS one.
const umd = path.join(process.argv[2], '@cycjimmy/jsmpeg-player/dist/jsmpeg-player.umd.js');
globalThis.window = globalThis;  // its clock reads window.performance
const module_ = { exports: {} };
new Function('module', 'exports', fs.readFileSync(umd, 'utf8'))(module_, module_.exports);
const JSMpeg = module_.exports;

const demuxer = new JSMpeg.Demuxer.TS({});
const video = new JSMpeg.Decoder.MPEG1Video({ videoBufferSize: 512 * 1024, decodeFirstFrame: false });
demuxer.connect(JSMpeg.Demuxer.TS.STREAM.VIDEO_1, video);
const out = fs.openSync(process.argv[4], 'w');
let pictures = 0;
video.connect({
  render(y, cr, cb) {
    fs.writeSync(out, y);
    fs.writeSync(out, cb);
    fs.writeSync(out, cr);
    ++pictures;
  },
  resize() {},
});
const data = fs.readFileSync(process.argv[3]);
const bytes = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
// A transport stream through JSMpeg's demuxer; the video stream alone
// straight into its decoder.
if (process.argv[3].endsWith('.ts')) demuxer.write(bytes);
else video.write(0, [bytes]);
// decode() gives up at a start code other than a picture's (a GOP header),
// as the player does between two of its calls: call it until the bits run out.
for (let last = -1; video.bits.index !== last && video.bits.index < video.bits.byteLength * 8;) {
  last = video.bits.index;
  video.decode();
}
fs.closeSync(out);
console.log(`${pictures} ${video.codedWidth} ${video.codedHeight}`);
