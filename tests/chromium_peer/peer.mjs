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

  const watch = (dc) => {
    channels.set(dc.label, dc);
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => zorvEmit({ event: 'channel-open', label: dc.label });
    dc.onclose = () => zorvEmit({ event: 'channel-close', label: dc.label });
    dc.onmessage = (e) => zorvEmit(typeof e.data === 'string'
      ? { event: 'message', label: dc.label, binary: false, text: e.data }
      : { event: 'message', label: dc.label, binary: true, data: b64(e.data) });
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
      pc.ontrack = (e) => zorvEmit({ event: 'track', kind: e.track.kind, mid: e.transceiver.mid });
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
    async answer({ sdp }) {
      await pc.setRemoteDescription({ type: 'offer', sdp });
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
    capabilities({ kind }) {
      return RTCRtpReceiver.getCapabilities(kind).codecs.map((c) => c.mimeType + (c.sdpFmtpLine ? ';' + c.sdpFmtpLine : ''));
    },
    async videoStats() {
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
