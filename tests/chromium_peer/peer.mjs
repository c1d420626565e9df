// A WebRTC peer in headless Chromium, driven over standard input and output: one JSON object a
// line each way. Requests {"id", "cmd", ...} get {"id", "result"} or {"id", "error"}; the page's
// events arrive unasked as {"event", ...}. Binary payloads travel as base64.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-chromium-peer-'));
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
    // Host candidates on 127.0.0.1, as plain addresses rather than mDNS names.
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    // A granted microphone lets the page enumerate every interface, loopback included.
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    // WebAudio runs without a user gesture (tone source and analyser of the media scenarios).
    '--autoplay-policy=no-user-gesture-required',
  ],
  permissions: ['microphone'],
});
const page = context.pages()[0] ?? await context.newPage();
// A secure origin for the media permission, served by the harness itself: nothing goes out.
const origin = 'http://localhost/';
await page.route(origin, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>peer</title>' }));
await page.goto(origin);
await page.exposeFunction('zorvEmit', (event) => send(event));

// Everything below runs inside the page.
await page.evaluate(() => {
  const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
  const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
  const channels = new Map();
  let pc;
  // Media scenarios: our own tone and canvas tracks, and what arrives from the other side.
  const local = {};
  const remote = {};
  let audioContext;

  const watch = (dc) => {
    channels.set(dc.label, dc);
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => zorvEmit({ event: 'channel-open', label: dc.label });
    dc.onclose = () => zorvEmit({ event: 'channel-close', label: dc.label });
    dc.onmessage = (e) => zorvEmit(typeof e.data === 'string'
      ? { event: 'message', label: dc.label, binary: false, text: e.data }
      : { event: 'message', label: dc.label, binary: true, data: b64(e.data) });
  };

  // A moving canvas picture sent as video: it joins the offered video line when answering.
  let canvasStream;
  const addCanvas = ({ width, height }) => {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const g = c.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n += 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, width, height);
      g.fillStyle = '#fff';
      g.fillRect(n % width, 0, 20, height);
    }, 33);
    canvasStream = c.captureStream(30);
    pc.addTrack(canvasStream.getVideoTracks()[0], canvasStream);
  };

  window.zorvPeer = {
    async create(config) {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      pc = new RTCPeerConnection(config ?? {});
      pc.onicecandidate = (e) => e.candidate && zorvEmit({
        event: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
        sdpMLineIndex: e.candidate.sdpMLineIndex,
      });
      pc.onconnectionstatechange = () => zorvEmit({ event: 'connection', state: pc.connectionState });
      pc.ondatachannel = (e) => { watch(e.channel); zorvEmit({ event: 'datachannel', label: e.channel.label,
        ordered: e.channel.ordered, maxRetransmits: e.channel.maxRetransmits }); };
      pc.ontrack = (e) => {
        remote[e.track.kind] = e.track;
        zorvEmit({ event: 'track', kind: e.track.kind, mid: e.transceiver.mid });
      };
      return true;
    },
    channel({ label, ordered, maxRetransmits }) {
      const init = { ordered };
      if (maxRetransmits !== undefined) init.maxRetransmits = maxRetransmits;
      watch(pc.createDataChannel(label, init));
      return true;
    },
    transceiver({ kind, direction }) { pc.addTransceiver(kind, { direction }); return true; },
    async offer({ iceRestart }) {
      const offer = await pc.createOffer({ iceRestart: !!iceRestart });
      await pc.setLocalDescription(offer);
      return { type: offer.type, sdp: offer.sdp };
    },
    async answer({ sdp, canvas, attachMedia }) {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      if (canvas) addCanvas(canvas);
      if (attachMedia) {
        for (const t of pc.getTransceivers()) {
          const track = local[t.receiver.track.kind];
          if (!track) continue;
          t.direction = 'sendrecv';
          await t.sender.replaceTrack(track);
        }
      }
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return { type: answer.type, sdp: answer.sdp };
    },
    async remote({ type, sdp }) { await pc.setRemoteDescription({ type, sdp }); return true; },
    async candidate({ candidate, sdpMid, sdpMLineIndex }) {
      await pc.addIceCandidate({ candidate, sdpMid, sdpMLineIndex });
      return true;
    },
    send({ label, data, text }) {
      const dc = channels.get(label);
      if (text !== undefined) dc.send(text); else dc.send(unb64(data));
      return true;
    },
    state() {
      const ch = {};
      for (const [label, dc] of channels) ch[label] = dc.readyState;
      return { connection: pc.connectionState, ice: pc.iceConnectionState, signaling: pc.signalingState,
        channels: ch, transceivers: pc.getTransceivers().map((t) => ({ mid: t.mid,
          kind: t.receiver.track.kind, direction: t.direction, currentDirection: t.currentDirection })) };
    },
    close() { pc.close(); return true; },
    // What the page receives and sends as video (first inbound and outbound entries) and the id
    // of its canvas stream.
    async videoStats() {
      const out = { streamId: canvasStream?.id ?? null };
      (await pc.getStats()).forEach((s) => {
        if (s.kind !== 'video') return;
        if (s.type === 'inbound-rtp' && !out.inbound) out.inbound = { framesDecoded: s.framesDecoded ?? 0,
          frameWidth: s.frameWidth ?? 0, frameHeight: s.frameHeight ?? 0 };
        if (s.type === 'outbound-rtp' && !out.outbound) out.outbound = { packetsSent: s.packetsSent ?? 0 };
      });
      return out;
    },
    // Two connections inside this page, for comparing our bridge with Chromium's own stack:
    // offer to both sides connected, then `total` bytes in `message`-byte binary messages on an
    // ordered reliable channel with at most `inFlight` bytes sent but not yet received. Times in ms.
    async loopbackRun({ total, message, inFlight }) {
      const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
      mic.getTracks().forEach((t) => t.stop());
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const connected = (p) => new Promise((resolve) => {
        if (p.connectionState === 'connected') return resolve();
        p.addEventListener('connectionstatechange', () => p.connectionState === 'connected' && resolve());
      });
      const remote = new Promise((resolve) => { b.ondatachannel = (e) => resolve(e.channel); });
      const tx = a.createDataChannel('_reliable', { ordered: true });
      tx.binaryType = 'arraybuffer';
      const start = performance.now();
      const offer = await a.createOffer();
      await a.setLocalDescription(offer);
      await b.setRemoteDescription(offer);
      const answer = await b.createAnswer();
      await b.setLocalDescription(answer);
      await a.setRemoteDescription(answer);
      await Promise.all([connected(a), connected(b)]);
      const connectMs = performance.now() - start;
      const rx = await remote;
      rx.binaryType = 'arraybuffer';
      if (tx.readyState !== 'open') await new Promise((resolve) => { tx.onopen = resolve; });
      let sent = 0;
      let received = 0;
      let wake = null;
      let began = 0;
      const done = new Promise((resolve) => {
        rx.onmessage = (e) => {
          received += e.data.byteLength;
          if (wake && sent - received <= inFlight / 2) { const w = wake; wake = null; w(); }
          if (received >= total) resolve(performance.now());
        };
      });
      const payload = new Uint8Array(message).fill(0x5a);
      began = performance.now();
      while (sent < total) {
        if (sent - received > inFlight) await new Promise((resolve) => { wake = resolve; });
        tx.send(payload);
        sent += message;
      }
      const ended = await done;
      a.close();
      b.close();
      return { connectMs, transferMs: ended - began, bytes: received };
    },

    // A sine tone of `toneHz` and a canvas stream of width x height filled with `colour`.
    media({ toneHz, width, height, colour }) {
      audioContext = audioContext ?? new AudioContext({ sampleRate: 48000 });
      const osc = audioContext.createOscillator();
      osc.frequency.value = toneHz;
      const gain = audioContext.createGain();
      gain.gain.value = 0.5;
      const out = audioContext.createMediaStreamDestination();
      osc.connect(gain).connect(out);
      osc.start();
      local.audio = out.stream.getAudioTracks()[0];
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      let n = 0;
      // A captured canvas sends a frame only after it changed: redraw with a moving pixel row.
      setInterval(() => {
        ctx.fillStyle = colour;
        ctx.fillRect(0, 0, width, height);
        ctx.fillStyle = '#000';
        ctx.fillRect(0, (n++ % 2), 1, 1);
      }, 33);
      local.video = canvas.captureStream(30).getVideoTracks()[0];
      return true;
    },

    // The strongest frequency of the received audio and its level (dBFS of the time signal's RMS).
    async analyseAudio() {
      const track = remote.audio;
      if (!track) throw new Error('no remote audio');
      audioContext = audioContext ?? new AudioContext({ sampleRate: 48000 });
      if (!remote.analyser) {
        const stream = new MediaStream([track]);
        // Chromium feeds a remote stream to WebAudio only while a media element plays it.
        const el = new Audio();
        el.muted = true;
        el.srcObject = stream;
        await el.play().catch(() => {});
        remote.audioElement = el;
        const analyser = audioContext.createAnalyser();
        analyser.fftSize = 8192;
        audioContext.createMediaStreamSource(stream).connect(analyser);
        remote.analyser = analyser;
      }
      await audioContext.resume();
      const analyser = remote.analyser;
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      const time = new Float32Array(analyser.fftSize);
      analyser.getFloatTimeDomainData(time);
      let sum = 0;
      for (const v of time) sum += v * v;
      const rms = Math.sqrt(sum / time.length);
      return { peakHz: best * audioContext.sampleRate / analyser.fftSize, peakDb: bins[best],
               rmsDb: 20 * Math.log10(rms + 1e-12), binHz: audioContext.sampleRate / analyser.fftSize };
    },

    // The received video as Chromium decoded it: size, frames, codec and two pixels' colours.
    async analyseVideo({ points }) {
      const track = remote.video;
      if (!track) throw new Error('no remote video');
      if (!remote.videoElement) {
        const el = document.createElement('video');
        el.muted = true;
        el.srcObject = new MediaStream([track]);
        document.body.appendChild(el);
        await el.play().catch(() => {});
        remote.videoElement = el;
      }
      const el = remote.videoElement;
      const stats = await pc.getStats();
      let inbound;
      const codecs = new Map();
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') inbound = r;
        if (r.type === 'codec') codecs.set(r.id, r.mimeType);
      });
      const result = { width: el.videoWidth, height: el.videoHeight, framesDecoded: inbound?.framesDecoded ?? 0,
                       frameWidth: inbound?.frameWidth ?? 0, frameHeight: inbound?.frameHeight ?? 0,
                       codec: inbound ? codecs.get(inbound.codecId) : undefined, pixels: [] };
      if (el.videoWidth > 0) {
        const canvas = document.createElement('canvas');
        canvas.width = el.videoWidth;
        canvas.height = el.videoHeight;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(el, 0, 0);
        for (const [fx, fy] of points ?? []) {
          const d = ctx.getImageData(Math.floor(fx * el.videoWidth), Math.floor(fy * el.videoHeight), 1, 1).data;
          result.pixels.push([d[0], d[1], d[2]]);
        }
      }
      return result;
    },
    capabilities({ kind }) {
      return RTCRtpReceiver.getCapabilities(kind).codecs.map((c) => c.mimeType + (c.sdpFmtpLine ? ';' + c.sdpFmtpLine : ''));
    },
    // Every inbound video entry with its codec, for checking what Chromium decoded.
    async inboundVideoStats() {
      const stats = await pc.getStats();
      const codecs = {};
      stats.forEach((s) => { if (s.type === 'codec') codecs[s.id] = s.mimeType; });
      const out = [];
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
        out.push({ mimeType: codecs[s.codecId] ?? '', framesDecoded: s.framesDecoded ?? 0,
          keyFramesDecoded: s.keyFramesDecoded ?? 0, framesReceived: s.framesReceived ?? 0,
          frameWidth: s.frameWidth ?? 0, frameHeight: s.frameHeight ?? 0, pliCount: s.pliCount ?? 0,
          firCount: s.firCount ?? 0, decoderImplementation: s.decoderImplementation ?? '' });
      });
      return out;
    },
  };
});

let closing = false;
const shutdown = async () => {
  if (closing) return;
  closing = true;
  await context.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
};

// Requests run one after another, in the order they came.
let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => { queue = queue.then(() => handle(line)); });
lines.on('close', () => { queue = queue.then(shutdown); });

async function handle(line) {
  let request;
  try { request = JSON.parse(line); } catch { return send({ event: 'bad-request', line }); }
  const { id, cmd, ...args } = request;
  if (cmd === 'quit') { send({ id, result: true }); return shutdown(); }
  try {
    const result = await page.evaluate(([c, a]) => window.zorvPeer[c](a), [cmd, args]);
    send({ id, result });
  } catch (e) {
    send({ id, error: String(e?.message ?? e) });
  }
}
send({ event: 'ready' });
