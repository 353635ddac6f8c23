// The other player's page: a WebRTC peer that offers the relay's two data
// channels and does what the host (the test, through player.mjs) asks.
'use strict';

const b64 = {
  enc(bytes) {
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  },
  dec(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  },
};

let pc = null;
const channels = {};
const listeners = [];  // benchmark hooks on game data

function report(msg) {
  window.toHost(msg);
}

function watchChannel(ch, greet) {
  channels[ch.label] = ch;
  ch.binaryType = 'arraybuffer';
  ch.onopen = () => {
    // A message at the very first moment, for the tests of early messages.
    if (greet) ch.send('first on ' + ch.label);
    report({ t: 'open', label: ch.label });
  };
  ch.onclose = () => report({ t: 'close', label: ch.label });
  ch.onmessage = (e) => {
    if (typeof e.data === 'string') {
      report({ t: 'msg', label: ch.label, text: e.data });
      return;
    }
    const bytes = new Uint8Array(e.data);
    if (listeners.length) {
      for (const l of listeners) l(bytes);
      return;
    }
    report({ t: 'msg', label: ch.label, b64: b64.enc(bytes), size: bytes.length });
  };
}

async function start(m) {
  // A media permission makes chromium gather host candidates of its own.
  if (m.media !== false) {
    try {
      const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      s.getTracks().forEach((t) => t.stop());
    } catch (e) {
      console.log('no media: ' + e);
    }
  }
  pc = new RTCPeerConnection({ iceServers: [] });
  pc.onicecandidate = (e) => {
    if (e.candidate) report({ t: 'ice', c: e.candidate.toJSON() });
  };
  pc.onconnectionstatechange = () => report({ t: 'state', s: pc.connectionState });
  const labels = m.labels || ['vexa-vol', 'vexa-vol-ctl'];
  for (const label of labels) watchChannel(pc.createDataChannel(label), m.greet);
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  report({ t: 'offer', sdp: { type: offer.type, sdp: offer.sdp } });
}

// Round trips of `n` frames of `size` bytes, one every `interval` ms, through
// `send` (echoed back to `onEcho`); the frame's number sits in bytes 8..11.
function roundTrips(m, send, hook) {
  return new Promise((resolve) => {
    const sent = new Map();
    const rtts = [];
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve({ rtts, lost: m.n - rtts.length });
    };
    hook((bytes) => {
      if (bytes.length < 12) return;
      const k = new DataView(bytes.buffer, bytes.byteOffset).getUint32(8, true);
      const t0 = sent.get(k);
      if (t0 === undefined) return;
      sent.delete(k);
      rtts.push(performance.now() - t0);
      if (rtts.length === m.n) finish();
    });
    let i = 0;
    const tick = () => {
      if (i >= m.n) {
        setTimeout(finish, 2000);
        return;
      }
      const f = new Uint8Array(m.size);
      const v = new DataView(f.buffer);
      // A sequenced GoldSrc frame: the number in the header's low bits.
      v.setUint32(0, (i + 1) & 0x3fffffff, true);
      v.setUint32(8, i, true);
      sent.set(i, performance.now());
      send(f);
      i++;
      setTimeout(tick, m.interval);
    };
    tick();
  });
}

async function bench(m) {
  if (m.target === 'relay') {
    const ch = channels['vexa-vol'];
    const hello = new Uint8Array([0xff, 0xff, 0xff, 0xff, 0x54, 0x53, 0x6f, 0x75, 0x72, 0x63, 0x65, 0x00]);
    ch.send(hello);
    await new Promise((r) => setTimeout(r, 200));
    const r = await roundTrips(m, (f) => ch.send(f), (fn) => listeners.push(fn));
    listeners.length = 0;
    report({ t: 'bench_result', target: 'relay', ...r });
    return;
  }
  // Browser to browser in this page: a second peer echoes every frame.
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  b.ondatachannel = (e) => {
    e.channel.binaryType = 'arraybuffer';
    e.channel.onmessage = (ev) => e.channel.send(ev.data);
  };
  const ch = a.createDataChannel('loop');
  ch.binaryType = 'arraybuffer';
  const opened = new Promise((r) => (ch.onopen = r));
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await opened;
  const r = await roundTrips(
    m,
    (f) => ch.send(f),
    (fn) => (ch.onmessage = (ev) => fn(new Uint8Array(ev.data))),
  );
  a.close();
  b.close();
  report({ t: 'bench_result', target: 'loop', ...r });
}

// Opens `n` more channels labelled `prefix` and their number, waits until
// each has opened (or closed, or `wait` ms have passed), reports, then closes
// them all and reports again once they have closed (or `wait` ms later).
async function churn(m) {
  const wait = m.wait || 30000;
  const until = (ch, states) =>
    new Promise((resolve) => {
      if (states.includes(ch.readyState)) return resolve();
      const done = () => states.includes(ch.readyState) && resolve();
      ch.addEventListener('open', done);
      ch.addEventListener('close', done);
      setTimeout(resolve, wait);
    });
  const chs = [];
  const count = (state) => chs.filter((ch) => ch.readyState === state).length;
  if (m.serial) {
    // One at a time: each opened and closed before the next.
    let opened = 0;
    for (let i = 0; i < m.n; i++) {
      const ch = pc.createDataChannel((m.prefix || 'other-') + i);
      chs.push(ch);
      await until(ch, ['open', 'closed']);
      if (ch.readyState === 'open') opened++;
      ch.close();
      await until(ch, ['closed']);
    }
    report({ t: 'churn_open', n: m.n, open: opened, closed: 0 });
    report({ t: 'churn_closed', n: m.n, closed: count('closed') });
    return;
  }
  for (let i = 0; i < m.n; i++) chs.push(pc.createDataChannel((m.prefix || 'other-') + i));
  await Promise.all(chs.map((ch) => until(ch, ['open', 'closed'])));
  report({ t: 'churn_open', n: m.n, open: count('open'), closed: count('closed') });
  for (const ch of chs) ch.close();
  await Promise.all(chs.map((ch) => until(ch, ['closed'])));
  report({ t: 'churn_closed', n: m.n, closed: count('closed') });
}

window.fromHost = async (m) => {
  switch (m.t) {
    case 'start':
      return start(m);
    case 'answer':
      return pc.setRemoteDescription(m.sdp);
    case 'ice':
      return pc.addIceCandidate(m.c).catch((e) => console.log('ice: ' + e));
    case 'send': {
      const ch = channels[m.label];
      if (!ch || ch.readyState !== 'open') return report({ t: 'send_failed', label: m.label });
      if (m.text !== undefined) ch.send(m.text);
      else if (m.size !== undefined) ch.send(new Uint8Array(m.size).fill(m.fill || 0));
      else ch.send(b64.dec(m.b64));
      return;
    }
    case 'close_pc':
      pc.close();
      return report({ t: 'pc_closed' });
    case 'bench':
      return bench(m);
    case 'churn':
      return churn(m);
  }
};
