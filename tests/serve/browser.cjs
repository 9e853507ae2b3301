// node browser.cjs NODE_MODULES URL SECONDS OUT_DIR
// Opens the live page in headless Chromium (Debian's) and records, for
// SECONDS from the first picture drawn: every picture the page drew (its
// number, when, and its latency from the encoder's reading of it), every
// fifth picture as the canvas shows it (luminance, OUT_DIR/canvas-N.y), and
// a second tab that joins half-way: how long after its socket opened it
// drew its first picture.  Writes OUT_DIR/browser.json.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, url, secondsText, out] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));
const seconds = Number(secondsText);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(page, predicate, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await page.evaluate(predicate)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The captured canvases as luminance (BT.601, studio range, as the
// decoder's conversion assumes), base64 for the trip out of the page.  A
// colour the canvas had to clip (a channel at 0 or 255, the others well
// away from it) no longer tells its luminance: it reads as 0.
function takeCaptures() {
  const live = window.mpeg1encLive;
  const taken = live.captured.splice(0);
  return taken.map(({ n, width, height, rgba }) => {
    const y = new Uint8Array(width * height);
    for (let i = 0; i < y.length; ++i) {
      const r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
      const lo = Math.min(r, g, b), hi = Math.max(r, g, b);
      const clipped = (lo === 0 || hi === 255) && hi - lo > 16;
      y[i] = clipped ? 0 : Math.max(0, Math.min(255, Math.round(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)));
    }
    let s = '';
    for (let i = 0; i < y.length; i += 8192) s += String.fromCharCode.apply(null, y.subarray(i, i + 8192));
    return { n, width, height, y: btoa(s) };
  });
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--enable-unsafe-swiftshader', '--autoplay-policy=no-user-gesture-required'],
  });
  const hardStop = setTimeout(() => {
    console.error('browser.cjs: no end after the time allowed');
    process.exit(3);
  }, (seconds + 60) * 1000);
  try {
    const context = await browser.newContext();
    const first = await context.newPage();
    const errors = [];
    first.on('pageerror', (e) => errors.push(String(e)));
    await first.goto(url);
    await first.evaluate(() => { window.mpeg1encLive.capture = 5; });
    await waitFor(first, () => window.mpeg1encLive.pictures.length > 0, 15000, 'the first picture');
    const captures = [];
    const started = Date.now();
    let second = null, secondPage = null;
    while (Date.now() - started < seconds * 1000) {
      for (const c of await first.evaluate(takeCaptures)) {
        const file = `canvas-${c.n}.y`;
        fs.writeFileSync(path.join(out, file), Buffer.from(c.y, 'base64'));
        captures.push({ n: c.n, width: c.width, height: c.height, file });
      }
      if (!secondPage && Date.now() - started >= seconds * 500) {
        secondPage = await context.newPage();
        secondPage.on('pageerror', (e) => errors.push(String(e)));
        await secondPage.goto(url);
      }
      await sleep(200);
    }
    if (secondPage) {
      await waitFor(secondPage, () => window.mpeg1encLive.pictures.length > 0, 10000, "the second tab's first picture");
      second = await secondPage.evaluate(() => {
        const live = window.mpeg1encLive;
        return { openedAt: live.openedAt, firstAt: live.pictures[0].at, firstN: live.pictures[0].n,
                 pictures: live.pictures.length };
      });
    }
    const page = await first.evaluate(() => {
      const live = window.mpeg1encLive;
      return {
        pictures: live.pictures.map((p) => [p.n, p.at, p.latency]),
        stats: live.stats,
        text: document.getElementById('stats').textContent,
        webgl: !!document.createElement('canvas').getContext('webgl'),
      };
    });
    fs.writeFileSync(path.join(out, 'browser.json'), JSON.stringify({ ...page, second, captures, errors }));
    console.log(`browser.cjs: ${page.pictures.length} pictures drawn, ${captures.length} captured; page shows "${page.text}"`);
  } finally {
    clearTimeout(hardStop);
    await browser.close();
  }
})().catch((e) => {
  console.error('browser.cjs:', e.message || e);
  process.exit(1);
});
