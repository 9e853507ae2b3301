// node load.cjs NODE_MODULES PORT ENCODER_PID ENCODER_LOG SECONDS
// Fifty-two viewers on one live stream for SECONDS, then the encoder is
// stopped (SIGTERM) and judged from what the viewers got, its memory over
// the run, the kernel's view of the viewers' sockets and the summary it
// prints at the end:
//   healthy (40)     read everything: every picture from the first one on,
//                    starting at the first random access picture after
//                    joining, up to the last picture coded (but for the
//                    couple the stop may cut off);
//   slow (5)         read at a sixth of the stream's rate: never further
//                    behind than the server's backlog limit and what the
//                    sockets hold, so skipped forward (the gap lands on a
//                    random access picture) or dropped once that is full;
//   stalled (5)      stop reading after two seconds: dropped once their
//                    sockets have taken nothing for the write timeout;
//   reconnecting (2) leave and come back every few seconds: each visit as
//                    complete as a healthy viewer's.
// The encoder must keep to 25 pictures/s with flat memory, and healthy
// viewers' pictures must leave the server promptly.  Prints a report;
// exits 1 on a failed check, 2 when the run itself broke.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, portText, pidText, logPath, secondsText] = process.argv.slice(2);
const WebSocket = require(path.join(modules, 'ws'));
const port = Number(portText);
const pid = Number(pidText);
const seconds = Number(secondsText);
if (!(port > 0) || !(pid > 0) || !(seconds >= 15)) {
  console.error('usage: node load.cjs NODE_MODULES PORT ENCODER_PID ENCODER_LOG SECONDS (at least 15)');
  process.exit(2);
}

const RATE = 25;
const VIDEO_PID = 0x100;
const PTS_PER_PICTURE = 90000 / RATE;
const WARM_UP_S = 10;
const SLOW_BYTES_PER_S = 24 * 1024;  // the stream is about 140 KiB/s
const STALL_AFTER_MS = 2000;
const BACKLOG_BYTES = 256 << 10;     // the server's limit per viewer at this rate (a second, 256 KiB at least)
const WRITE_TIMEOUT_MS = 5000;       // the server's, for a viewer taking nothing
const SLACK_MS = 3000;               // for a loaded machine

const t0 = performance.now();
const now = () => performance.now() - t0;  // ms since this run began
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Nothing may hang: the whole run has a deadline of its own.
const hardStop = setTimeout(() => {
  console.error(`load: FAIL: the run did not finish within ${seconds + 60} s`);
  try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ }
  process.exit(2);
}, (seconds + 60) * 1000);
hardStop.unref();

// ---------------------------------------------------------------------
// One message: its transport packets, checked and summarised.

// Flags of a message.
const TABLES = 1;      // a PAT, then the PMT, ahead of any payload
const SEQUENCE = 2;    // its video PES starts with a sequence header
const CC_JUMP = 4;     // the video continuity counter jumped into it
const NOT_ONE_PES = 8;
const PCR_FIRST = 16;  // a packet of adaptation field alone ahead of the tables
const END = 32;        // the end code alone, after the last picture
const RANDOM_ACCESS = TABLES | SEQUENCE;

function parseMessage(buf, session) {
  const m = { flags: 0, pts: null, pes: 0, bad: null };
  if (buf.length === 0 || buf.length % 188 !== 0) {
    m.bad = `${buf.length} bytes, not whole 188-byte packets`;
    return m;
  }
  let payloadPackets = 0;
  for (let at = 0, k = 0; at < buf.length; at += 188, ++k) {
    if (buf[at] !== 0x47) {
      m.bad = `packet ${k} has no sync byte`;
      return m;
    }
    const pusi = (buf[at + 1] & 0x40) !== 0;
    const id = ((buf[at + 1] & 0x1f) << 8) | buf[at + 2];
    const afc = (buf[at + 3] >> 4) & 3;
    const cc = buf[at + 3] & 15;
    let p = at + 4;
    if (afc & 2) p += 1 + buf[at + 4];
    const hasPayload = (afc & 1) !== 0 && p < at + 188;
    if (!hasPayload) {
      if (payloadPackets === 0) m.flags |= PCR_FIRST;
      continue;
    }
    // The tables lead: a clock reference alone may come ahead of them.
    ++payloadPackets;
    if (payloadPackets === 1 && id === 0) m.flags |= TABLES;
    if (id === 0 && pusi) {
      const s = p + 1 + buf[p];  // past the pointer field
      if (s + 12 <= at + 188) session.pmtPid = ((buf[s + 10] & 0x1f) << 8) | buf[s + 11];
    }
    if (payloadPackets === 2 && (m.flags & TABLES) && id !== session.pmtPid) m.flags &= ~TABLES;
    if (id !== VIDEO_PID) continue;
    if (session.cc !== undefined && cc !== ((session.cc + 1) & 15)) m.flags |= CC_JUMP;
    session.cc = cc;
    if (!pusi) continue;
    ++m.pes;
    if (buf[p] !== 0 || buf[p + 1] !== 0 || buf[p + 2] !== 1 || (buf[p + 3] & 0xf0) !== 0xe0) {
      m.bad = `packet ${k} starts no video PES`;
      return m;
    }
    const q = p + 9 + buf[p + 8];  // the PES payload
    if (buf[p + 7] & 0x80) {
      const b = buf.subarray(p + 9, p + 14);
      m.pts = (b[0] & 0x0e) * 536870912 + b[1] * 4194304 + (b[2] >> 1) * 32768 + b[3] * 128 + (b[4] >> 1);
    }
    if (q + 4 <= at + 188 && buf[q] === 0 && buf[q + 1] === 0 && buf[q + 2] === 1) {
      if (buf[q + 3] === 0xb3) m.flags |= SEQUENCE;
      if (buf[q + 3] === 0xb7) m.flags |= END;
    }
  }
  if (m.pes !== 1) m.flags |= NOT_ONE_PES;
  if (!(m.flags & TABLES)) m.flags &= ~PCR_FIRST;
  return m;
}

// ---------------------------------------------------------------------
// Viewers.

// Lets a viewer keep its socket shut (nothing read) whatever ws does with
// it for its own backpressure.
function gate(socket) {
  const pause = socket.pause.bind(socket);
  const resume = socket.resume.bind(socket);
  let held = false;
  let wsPaused = false;
  socket.pause = () => { wsPaused = true; return pause(); };
  socket.resume = () => {
    wsPaused = false;
    if (!held) resume();
    return socket;
  };
  return {
    hold() { held = true; pause(); },
    release() { held = false; if (!wsPaused) resume(); },
  };
}

const viewers = [];
let stopping = false;
let stopAt = null;

// One connection.  Resolves when it closes, whoever closed it.
// A message is [received ms, pts, stats n, stats type, flags, stats read,
// stats sent, bytes].
function visit(viewer, { stats, onOpen }) {
  const session = {
    stats, openAt: null, closeAt: null, closeCode: null, error: null, messages: [], bad: [],
  };
  viewer.sessions.push(session);
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/stream${stats ? '?stats=1' : ''}`, {
      handshakeTimeout: 5000, perMessageDeflate: false,
    });
    session.ws = ws;
    let pending = null;
    ws.on('open', () => {
      session.openAt = now();
      session.localPort = ws._socket.localPort;
      // When the viewer last read from its socket.
      ws._socket.on('data', () => { session.readAt = now(); });
      if (onOpen) onOpen(ws, session);
    });
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        if (pending) session.bad.push('two text messages in a row');
        try {
          pending = JSON.parse(data.toString());
        } catch (e) {
          session.bad.push(`a text message that is not JSON: ${data.toString().slice(0, 80)}`);
        }
        return;
      }
      const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
      const m = parseMessage(buf, session);
      if (m.bad) session.bad.push(`message ${session.messages.length}: ${m.bad}`);
      if (stats && !pending) session.bad.push(`message ${session.messages.length} came without its stats`);
      const s = pending || {};
      pending = null;
      session.messages.push([now(), m.pts, s.n === undefined ? null : s.n, s.type || null, m.flags,
        s.read === undefined ? null : s.read, s.sent === undefined ? null : s.sent, buf.length]);
    });
    ws.on('error', (e) => { session.error = session.error || e.message; });
    ws.on('close', (code) => {
      session.closeAt = now();
      session.closeCode = code;
      delete session.ws;
      resolve(session);
    });
  });
}

function viewer(kind, index) {
  const v = { kind, index, sessions: [] };
  viewers.push(v);
  return v;
}

async function healthy(index, stats, delay) {
  const v = viewer('healthy', index);
  await sleep(delay);
  await visit(v, { stats });
}

// Reads no faster than SLOW_BYTES_PER_S until the run stops.
async function slow(index, stats, delay) {
  const v = viewer('slow', index);
  await sleep(delay);
  await visit(v, {
    stats,
    onOpen(ws, session) {
      const g = gate(ws._socket);
      const start = performance.now();
      let taken = 0;
      let timer = null;
      session.release = () => { clearTimeout(timer); g.release(); };
      ws._socket.on('data', (chunk) => {
        if (stopping) return;
        taken += chunk.length;
        const ahead = taken / SLOW_BYTES_PER_S * 1000 - (performance.now() - start);
        if (ahead > 0) {
          g.hold();
          timer = setTimeout(() => g.release(), ahead);
        }
      });
    },
  });
}

// Reads for a while, then nothing until the run stops.
async function stalled(index, delay) {
  const v = viewer('stalled', index);
  await sleep(delay);
  await visit(v, {
    stats: false,
    onOpen(ws, session) {
      const g = gate(ws._socket);
      session.release = () => g.release();
      setTimeout(() => {
        if (stopping) return;
        session.stalledAt = now();
        g.hold();
      }, STALL_AFTER_MS);
    },
  });
}

// Leaves after a few seconds and comes back, until near the end.
async function reconnecting(index, stats, delay) {
  const v = viewer('reconnecting', index);
  await sleep(delay);
  let stay = 3000 + 1000 * index;
  while (!stopping && now() + stay < (seconds - 1) * 1000) {
    await visit(v, {
      stats,
      onOpen(ws, session) {
        session.timer = setTimeout(() => { session.leftAt = now(); ws.close(1000); }, stay);
      },
    });
    const last = v.sessions[v.sessions.length - 1];
    clearTimeout(last.timer);
    delete last.timer;
    if (last.leftAt === undefined) break;  // closed by the server: the checks say so
    stay = 1500 + (stay + 1300) % 4000;
    await sleep(300);
  }
  // Then stays to the end.
  if (!stopping) await visit(v, { stats });
}

// ---------------------------------------------------------------------
// The kernel's view of the misbehaving viewers' connections: how much the
// server's socket holds unsent (and the viewer's unread), whether it still
// takes anything, and when the server closed it.

let socketsUnseen = null;
function watchSockets() {
  let text;
  try {
    text = fs.readFileSync('/proc/net/tcp', 'utf8');
  } catch (e) {
    socketsUnseen = e.message;
    return;
  }
  const t = now();
  const byPort = new Map();
  for (const v of viewers) {
    if (v.kind !== 'slow' && v.kind !== 'stalled') continue;
    for (const s of v.sessions) if (s.localPort && s.closeAt === null && s.serverClosedAt === undefined) byPort.set(s.localPort, s);
  }
  const server = new Map();
  const client = new Map();
  for (const line of text.split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 5 || !f[1].includes(':')) continue;
    const local = parseInt(f[1].split(':')[1], 16);
    const remote = parseInt(f[2].split(':')[1], 16);
    const [tx, rx] = f[4].split(':').map((h) => parseInt(h, 16));
    if (local === port && byPort.has(remote)) server.set(remote, { state: f[3], tx });
    else if (remote === port && byPort.has(local)) client.set(local, rx);
  }
  for (const [p, s] of byPort) {
    const e = server.get(p);
    if (!e || e.state !== '01') {  // no longer ESTABLISHED: the server closed it
      if (s.watched) s.serverClosedAt = t;
      continue;
    }
    s.watched = true;
    const held = e.tx + (client.get(p) || 0);
    s.kernelMax = Math.max(s.kernelMax || 0, held);
    // Taking nothing means bytes waiting in the server's send queue while
    // the viewer reads nothing.  The queue's level alone does not tell: on
    // loopback an empty queue holds nothing back however full the viewer's
    // own receive buffer, and a full one that a slow reader drains is
    // refilled to the same level between two looks.
    if (s.tx !== e.tx || e.tx === 0 || (s.readAt || 0) > (s.txChangedAt || 0)) {
      s.tx = e.tx;
      s.txChangedAt = t;
    }
    s.longestStill = Math.max(s.longestStill || 0, t - s.txChangedAt);
  }
}

// ---------------------------------------------------------------------
// The encoder's memory and CPU time, once a second.

const rss = [];  // [ms, KiB]
function cpuTicks() {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch (_) {
    return null;
  }
}
function sample() {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    if (m) rss.push([now(), Number(m[1])]);
  } catch (_) { /* the encoder has gone: the checks say so */ }
}

// ---------------------------------------------------------------------

async function run() {
  const cpuStart = cpuTicks();
  sample();
  const sampler = setInterval(sample, 1000);
  const watcher = setInterval(watchSockets, 250);
  const all = [];
  // Viewers join over the first two seconds, at different places in a GOP.
  for (let i = 0; i < 40; ++i) all.push(healthy(i, i % 4 === 0, 50 * i));
  for (let i = 0; i < 5; ++i) all.push(slow(i, i % 2 === 0, 300 + 100 * i));
  for (let i = 0; i < 5; ++i) all.push(stalled(i, 400 + 150 * i));
  for (let i = 0; i < 2; ++i) all.push(reconnecting(i, i === 0, 1000 + 700 * i));

  await sleep(seconds * 1000 - now());
  stopping = true;
  clearInterval(sampler);
  clearInterval(watcher);
  watchSockets();
  sample();
  const cpuEnd = cpuTicks();
  stopAt = now();
  process.kill(pid, 'SIGTERM');
  // The server closes every viewer as it stops; the slow and the stalled
  // read what their sockets kept, then find them closed.
  for (const v of viewers) for (const s of v.sessions) if (s.release) s.release();
  const closing = setTimeout(() => {
    for (const v of viewers) for (const s of v.sessions) if (s.ws) s.ws.terminate();
  }, 15000);
  await Promise.all(all);
  clearTimeout(closing);

  // The summary is the encoder's last words.
  let log = '';
  for (const deadline = performance.now() + 20000; performance.now() < deadline; await sleep(100)) {
    log = fs.readFileSync(logPath, 'utf8');
    if (/^live: .*pictures sent$/m.test(log)) break;
  }
  const cpu = cpuStart !== null && cpuEnd !== null ? (cpuEnd - cpuStart) / 100 : NaN;
  return judge(log, cpu);
}

// ---------------------------------------------------------------------

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
}
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const mib = (bytes) => bytes / (1 << 20);
const spanS = (v) => (v.length ? `${f1(Math.min(...v) / 1000)}..${f1(Math.max(...v) / 1000)} s` : '-');
const range = (v) => (v.length ? `${Math.min(...v)}..${Math.max(...v)}` : '-');

function judge(log, cpu) {
  const fails = [];
  const fail = (text) => fails.push(text);
  const notes = [];

  const summary = /^live stream: (\d+) pictures .*; ([\d.]+) s, ([\d.]+) pictures\/s/m.exec(log);
  const live = /^live: (\d+) viewers joined, (\d+) dropped, (\d+) skipped forward, (\d+) requests refused; picture read to sent: median ([\d.]+) ms, 99th percentile ([\d.]+) ms over (\d+) pictures sent$/m.exec(log);
  if (!summary || !live) {
    console.log(log.split(/[\r\n]+/).filter((l) => l.trim()).slice(-8).join('\n'));
    console.log('load: FAIL: the encoder printed no summary after SIGTERM');
    return 2;
  }
  const coded = Number(summary[1]);
  const [joined, dropped, skipped, refused] = live.slice(1, 5).map(Number);
  const toolMedian = Number(live[5]);
  const toolP99 = Number(live[6]);

  // The stream's own clock: picture n's PTS, as the stats tell it.
  const withStats = [];
  for (const v of viewers) for (const s of v.sessions) for (const m of s.messages) if (m[2] !== null && m[1] !== null) withStats.push(m);
  if (withStats.length === 0) {
    console.log('load: FAIL: no viewer with stats received a picture');
    return 1;
  }
  const base = withStats[0][1] - withStats[0][2] * PTS_PER_PICTURE;
  const bases = new Set(withStats.map((m) => m[1] - m[2] * PTS_PER_PICTURE));
  if (bases.size > 1) fail(`the PTS of a picture does not follow its number (${bases.size} different offsets)`);
  const pictureOf = (m) => (m[1] === null ? null : Math.round((m[1] - base) / PTS_PER_PICTURE));

  // The GOP, from where random access pictures fall.
  const starts = [...new Set(withStats.filter((m) => (m[4] & RANDOM_ACCESS) === RANDOM_ACCESS).map((m) => m[2]))].sort((a, b) => a - b);
  let gop = 0;
  for (let i = 1; i < starts.length; ++i) gop = Math.max(gop, starts[i] - starts[i - 1]);
  if (gop === 0) gop = 25;

  // The picture being published at a time of this run, from when the
  // viewers with stats received it (a few ms after).
  const published = withStats.map((m) => [m[0], m[2]]).sort((a, b) => a[0] - b[0]);
  const publishedAt = (t) => {
    let n = null;
    for (const [at, k] of published) {
      if (at > t) break;
      n = n === null ? k : Math.max(n, k);
    }
    if (n !== null) return n;
    return published[0][1] - Math.ceil((published[0][0] - t) / (1000 / RATE));
  };
  // The stream's bytes, picture by picture, as a whole healthy viewer got them.
  const sizes = new Map();
  for (const v of viewers) if (v.kind === 'healthy') for (const m of v.sessions[0].messages) if (m[2] !== null) sizes.set(m[2], m[7]);
  const seen = [...sizes.keys()].sort((a, b) => a - b);
  const streamBytesPerS = seen.length > 1
    ? seen.slice(1).reduce((a, n) => a + sizes.get(n), 0) / ((seen[seen.length - 1] - seen[0]) / RATE) : NaN;
  const bytesBetween = (a, b) => { let sum = 0; for (let n = a; n <= b; ++n) sum += sizes.get(n) || 0; return sum; };

  // One visit as a stream: where it starts, its gaps and where each lands.
  function walk(s) {
    const out = { pictures: 0, first: null, last: null, gaps: [], startOk: false, start: '', statsGaps: 0, ccJumps: 0, latency: [] };
    let prev = null;
    let prevStats = null;
    for (const [i, m] of s.messages.entries()) {
      if (m[3] === 'E' || (m[4] & END)) continue;
      const n = pictureOf(m);
      if (n === null) {
        s.bad.push(`message ${i} holds no picture`);
        continue;
      }
      ++out.pictures;
      if (out.first === null) {
        out.first = n;
        out.startOk = (m[4] & RANDOM_ACCESS) === RANDOM_ACCESS;
        out.start = `picture ${n}: ${m[4] & TABLES ? '' : 'no '}tables first, ${m[4] & SEQUENCE ? 'a' : 'no'} sequence header`;
      } else {
        if (m[4] & CC_JUMP) ++out.ccJumps;
        if (n !== prev + 1 || (m[4] & CC_JUMP))
          out.gaps.push({ after: prev, to: n, randomAccess: (m[4] & RANDOM_ACCESS) === RANDOM_ACCESS });
      }
      if (m[4] & NOT_ONE_PES) s.bad.push(`message ${i} (picture ${n}) is not one PES packet`);
      if (m[2] !== null) {
        if (m[2] !== n) s.bad.push(`message ${i}: its stats say picture ${m[2]}, its PTS ${n}`);
        if (prevStats !== null && m[2] !== prevStats + 1) ++out.statsGaps;
        prevStats = m[2];
        if (m[5] !== null && m[6] !== null) out.latency.push(m[6] - m[5]);
      }
      prev = n;
      out.last = n;
    }
    return out;
  }

  const kinds = {};
  for (const kind of ['healthy', 'reconnecting', 'slow', 'stalled'])
    kinds[kind] = { viewers: 0, visits: 0, pictures: [], short: [], gaps: 0, skips: 0, closed: 0, lag: [], kernel: [], still: [], blocked: 0, held: [], closedAfter: [] };
  const latency = [];
  const pcrFirst = new Set();

  for (const v of viewers) {
    const k = kinds[v.kind];
    ++k.viewers;
    for (const [j, s] of v.sessions.entries()) {
      const name = `${v.kind} viewer ${v.index}${v.kind === 'reconnecting' ? ` visit ${j}` : ''}`;
      ++k.visits;
      if (s.openAt === null) {
        fail(`${name} never connected (${s.error || `closed ${s.closeCode}`})`);
        continue;
      }
      const w = walk(s);
      for (const b of s.bad.slice(0, 3)) fail(`${name}: ${b}`);
      for (const m of s.messages) if (m[4] & PCR_FIRST) pcrFirst.add(pictureOf(m));
      const closedEarly = s.closeAt !== null && s.closeAt < stopAt && s.leftAt === undefined;
      if (v.kind === 'healthy' || v.kind === 'reconnecting') {
        latency.push(...w.latency);
        if (w.pictures === 0) {
          fail(`${name} received no picture`);
          continue;
        }
        k.pictures.push(w.pictures);
        k.gaps += w.gaps.length + w.statsGaps;
        if (!w.startOk) fail(`${name} did not start at a random access picture (the tables, then a sequence header): ${w.start}`);
        if (w.gaps.length) fail(`${name} missed pictures: ${w.gaps.slice(0, 3).map((g) => (g.to === g.after + 1 ? `packets of ${g.to}` : `from ${g.after} to ${g.to}`)).join(', ')}`);
        if (w.ccJumps) fail(`${name}: the video continuity counter jumps ${w.ccJumps} times`);
        if (w.statsGaps) fail(`${name}: the stats skip pictures ${w.statsGaps} times`);
        if (closedEarly) fail(`${name} was disconnected at ${f1(s.closeAt / 1000)} s (code ${s.closeCode}${s.error ? `, ${s.error}` : ''})`);
        // It starts at the first random access picture after it joined...
        const joinedAt = publishedAt(s.openAt);
        if (w.first > joinedAt + gop + 5 || w.first < joinedAt - 3)
          fail(`${name} joined at about picture ${joinedAt} but started at ${w.first} (a GOP is ${gop})`);
        // ...and has every picture until it left, or to the end of the
        // stream but for what the stop may cut off.
        const end = s.leftAt !== undefined ? publishedAt(s.leftAt) + 1 : coded;
        if (s.leftAt !== undefined ? w.last < end - 4 : w.last < end - 3 || w.last > end - 1)
          fail(`${name} ended at picture ${w.last}, ${s.leftAt !== undefined ? `leaving at about ${end - 1}` : `the encoder coded ${coded} (0 to ${coded - 1})`}`);
        k.short.push(end - joinedAt - w.pictures);
      } else if (v.kind === 'slow') {
        // Until the server let it go: after that it reads what its socket kept.
        const until = Math.min(stopAt, s.serverClosedAt === undefined ? Infinity : s.serverClosedAt);
        const before = s.messages.filter((m) => m[0] <= until);
        k.pictures.push(s.messages.filter((m) => m[0] <= stopAt).length);
        if (s.serverClosedAt !== undefined) k.closedAfter.push(s.serverClosedAt - s.openAt);
        k.skips += w.gaps.length;
        if (closedEarly || s.serverClosedAt !== undefined) ++k.closed;
        if (w.pictures && !w.startOk) fail(`${name} did not start at a random access picture: ${w.start}`);
        const bad = w.gaps.filter((g) => !g.randomAccess);
        if (bad.length) fail(`${name} was skipped to pictures that are no place to start: ${bad.slice(0, 3).map((g) => `from ${g.after} to ${g.to}`).join(', ')}`);
        // How far behind it fell: never beyond what the sockets hold and
        // the server's backlog limit, which it reads at its own pace (a
        // skip forward empties the server's queue, not the sockets).
        const kernel = s.kernelMax || 0;
        k.kernel.push(kernel);
        const limitS = (kernel + 1.25 * BACKLOG_BYTES) / SLOW_BYTES_PER_S + SLACK_MS / 1000;
        const lag = Math.max(0, ...before.map((m) => (publishedAt(m[0]) - pictureOf(m)) / RATE));
        k.lag.push(lag);
        if (lag > limitS)
          fail(`${name} fell ${f1(lag)} s behind, more than its sockets (${f1(mib(kernel))} MiB) and the server's backlog limit hold (${f1(limitS)} s): the server buffers it without bound`);
        // Once the stream has outrun it by more than that, the server must
        // have skipped it forward or dropped it.
        if (w.pictures) {
          const last = before.length ? pictureOf(before[before.length - 1]) : w.first;
          const behind = bytesBetween(last + 1, publishedAt(until));
          if (behind > kernel + 1.5 * BACKLOG_BYTES && !w.gaps.length && !closedEarly && s.serverClosedAt === undefined)
            fail(`${name} is ${f1(mib(behind))} MiB behind (its sockets hold ${f1(mib(kernel))} MiB) yet was never skipped forward nor dropped`);
          if (behind > kernel + 1.5 * BACKLOG_BYTES || w.gaps.length || s.serverClosedAt !== undefined) ++k.blocked;
        }
        k.still.push(s.longestStill || 0);
      } else {
        const before = s.messages.filter((m) => s.stalledAt === undefined || m[0] <= s.stalledAt);
        k.pictures.push(before.length);
        k.held.push(s.messages.length - before.length);
        k.kernel.push(s.kernelMax || 0);
        k.still.push(s.longestStill || 0);
        if (s.serverClosedAt !== undefined) {
          ++k.closed;
          k.closedAfter.push(s.serverClosedAt - s.stalledAt);
        }
      }
      // Any viewer whose socket took nothing for the write timeout goes.
      if ((v.kind === 'slow' || v.kind === 'stalled') && s.serverClosedAt === undefined &&
          (s.longestStill || 0) > WRITE_TIMEOUT_MS + SLACK_MS)
        fail(`${name}: its socket took nothing for ${f1(s.longestStill / 1000)} s (${f1((s.tx || 0) / 1024)} KiB waiting at the end), yet the server kept it`);
      if (v.kind === 'stalled' && (s.serverClosedAt !== undefined || (s.longestStill || 0) > WRITE_TIMEOUT_MS + SLACK_MS)) ++k.blocked;
    }
  }

  const st = kinds.stalled;
  const sl = kinds.slow;
  const watched = viewers.filter((v) => v.sessions.some((s) => s.watched)).length;
  if (watched < st.viewers + sl.viewers)
    fail(`the kernel's view of the sockets (/proc/net/tcp) showed ${watched} of the ${st.viewers + sl.viewers} misbehaving viewers${socketsUnseen ? ` (${socketsUnseen})` : ''}`);

  // Drops and skips, as the server counts them.
  if (dropped < st.closed + sl.closed) fail(`the server counts ${dropped} viewers dropped; ${st.closed + sl.closed} were seen closed by it`);
  if (dropped < st.blocked) fail(`the server counts ${dropped} viewers dropped; ${st.blocked} stopped reading long enough to be`);
  if (dropped > st.viewers + sl.viewers) fail(`${dropped} viewers dropped: more than the ${st.viewers + sl.viewers} that misbehave`);
  if (skipped < sl.skips) fail(`the server counts ${skipped} skips forward; the slow viewers saw ${sl.skips}`);
  if (st.blocked < st.viewers)
    notes.push(`${st.viewers - st.blocked} of the ${st.viewers} stalled viewers' sockets never filled in this run (they hold up to ${f1(mib(Math.max(0, ...st.kernel)))} MiB, ${f1(Math.max(0, ...st.kernel) / streamBytesPerS)} s of the stream), so were not due to be dropped`);
  if (sl.blocked < sl.viewers)
    notes.push(`${sl.viewers - sl.blocked} of the ${sl.viewers} slow viewers never fell behind further than their sockets and the backlog limit hold, so were not due to be skipped`);
  if (refused) fail(`the server refused ${refused} requests; every viewer was within --max-clients`);
  const visits = Object.values(kinds).reduce((a, k) => a + k.visits, 0);
  if (joined !== visits) fail(`the server counts ${joined} viewers joined; ${visits} connected`);

  // Real time: the pictures coded against the time the encoder ran (at
  // least this run), and the pace of its reading on its own clock.
  const expected = RATE * stopAt / 1000;
  const reads = new Map(withStats.filter((m) => m[5] !== null).map((m) => [m[2], m[5]]));
  const readNs = [...reads.keys()].sort((a, b) => a - b);
  let pace = NaN;
  let longestRead = 0;
  if (readNs.length > 1) {
    const a = readNs[0];
    const b = readNs[readNs.length - 1];
    pace = (b - a) / ((reads.get(b) - reads.get(a)) / 1000);
    for (let n = a + 1; n <= b; ++n) if (reads.has(n) && reads.has(n - 1)) longestRead = Math.max(longestRead, reads.get(n) - reads.get(n - 1));
  }
  if (coded < 0.95 * expected) fail(`${coded} pictures coded in ${f1(stopAt / 1000)} s: below 95% of ${Math.round(expected)} (not real time)`);
  if (!(pace >= 0.95 * RATE)) fail(`the encoder read ${f1(pace)} pictures a second, below 95% of ${RATE}`);

  // Latency, picture read to sent: the tool's over every viewer, and the
  // healthy viewers' own (their stats: read to the start of its sending).
  const healthyP99 = quantile(latency, 0.99);
  if (!(toolP99 < 100)) fail(`the tool's picture read to sent 99th percentile is ${f1(toolP99)} ms, not under 100 ms`);
  if (!(healthyP99 < 100)) fail(`healthy viewers' picture read to sent 99th percentile is ${f1(healthyP99)} ms, not under 100 ms`);

  // Memory: flat after the warm-up.
  const warm = rss.filter(([t]) => t >= WARM_UP_S * 1000);
  const quarter = (a, b) => rss.filter(([t]) => t >= a * stopAt && t < b * stopAt).map((x) => x[1] * 1024);
  const q2 = quarter(0.25, 0.5);
  const q4 = quarter(0.75, 1.01);
  let rssWarm = NaN;
  let rssMax = NaN;
  if (warm.length < 3 || !q2.length || !q4.length) {
    fail(`only ${rss.length} memory samples of the encoder`);
  } else {
    rssWarm = warm[0][1] * 1024;
    rssMax = Math.max(...warm.map((x) => x[1] * 1024));
    if (mib(rssMax - rssWarm) > 30) fail(`the encoder grew from ${f1(mib(rssWarm))} MiB after the warm-up to ${f1(mib(rssMax))} MiB`);
    if (mib(mean(q4) - mean(q2)) > 8) fail(`the encoder's memory trends up: ${f1(mib(mean(q2)))} MiB on average in the run's second quarter, ${f1(mib(mean(q4)))} MiB in its last`);
  }
  if (pcrFirst.size) notes.push(`${pcrFirst.size} random access pictures' messages (${[...pcrFirst].sort((a, b) => a - b).slice(0, 4).join(', ')}${pcrFirst.size > 4 ? ' ...' : ''}) start with a clock reference alone (adaptation field, no payload) ahead of their tables`);

  const report = [];
  const runS = stopAt / 1000;
  report.push(`encoder: ${coded} pictures in ${summary[2]} s, ${summary[3]} pictures/s by its clock (${f1(coded / runS)} over this run's ${f1(runS)} s; reading ${f1(pace)} a second, at most ${f1(longestRead)} ms apart); CPU ${f1(100 * cpu / runS)}% of a core`);
  report.push(`memory (VmRSS): start ${f1(mib(rss[0][1] * 1024))} MiB, after ${WARM_UP_S} s ${f1(mib(rssWarm))} MiB, max ${f1(mib(rssMax))} MiB, end ${f1(mib(rss[rss.length - 1][1] * 1024))} MiB; mean ${f1(mib(mean(q2)))} MiB in the second quarter, ${f1(mib(mean(q4)))} MiB in the last`);
  report.push(`latency, picture read to sent: the tool (every viewer) median ${f1(toolMedian)} ms, 99th percentile ${f1(toolP99)} ms; healthy viewers median ${f1(quantile(latency, 0.5))} ms, 99th percentile ${f1(healthyP99)} ms over ${latency.length} pictures`);
  report.push(`server: ${joined} viewers joined, ${dropped} dropped, ${skipped} skipped forward, ${refused} refused; the stream ${f1(streamBytesPerS / 1024)} KiB/s, a GOP ${gop} pictures`);
  const h = kinds.healthy;
  const r = kinds.reconnecting;
  report.push(`healthy (${h.viewers}): ${range(h.pictures)} pictures each, ${h.gaps} gaps; at most ${Math.max(...h.short)} fewer than the server coded from their joining`);
  report.push(`reconnecting (${r.viewers}): ${r.visits} visits of ${range(r.pictures)} pictures, ${r.gaps} gaps; at most ${Math.max(...r.short)} fewer than coded during a visit`);
  report.push(`slow (${sl.viewers}, reading ${SLOW_BYTES_PER_S / 1024} KiB/s): ${range(sl.pictures)} pictures, ${sl.skips} skips forward seen, ${sl.closed} dropped (${spanS(sl.closedAfter)} after joining); until then at most ${f1(Math.max(0, ...sl.lag))} s behind, their sockets holding up to ${f1(mib(Math.max(0, ...sl.kernel)))} MiB`);
  report.push(`stalled (${st.viewers}, after ${STALL_AFTER_MS / 1000} s): ${range(st.pictures)} pictures first, ${st.closed} dropped (${spanS(st.closedAfter)} after stalling); their sockets held up to ${f1(mib(Math.max(0, ...st.kernel)))} MiB (${range(st.held)} pictures), then took nothing for up to ${f1(Math.max(0, ...st.still) / 1000)} s`);
  for (const line of report) console.log(`load: ${line}`);
  for (const line of notes) console.log(`load: note: ${line}`);
  for (const line of fails.slice(0, 40)) console.log(`load: FAIL: ${line}`);
  if (fails.length > 40) console.log(`load: FAIL: ... and ${fails.length - 40} more`);
  if (!fails.length) console.log('load: all checks passed');
  return fails.length ? 1 : 0;
}

run().then((code) => process.exit(code), (e) => {
  console.error(`load: FAIL: ${e.stack || e}`);
  try { process.kill(pid, 'SIGTERM'); } catch (_) { /* gone */ }
  process.exit(2);
});
