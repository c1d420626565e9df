// The call page on its own with a fake program and a fake host: commands are answered here in
// the test (an answer may be held back until the test releases it), "zorv://call" events are sent
// with emit(), and the host records what the page tells it.
import { execFileSync } from "node:child_process";

const bytes = (buffer) => ({ __bytes: Buffer.from(buffer).toString("base64") });

export async function fakeCallPage(context, answers = {}) {
  const calls = [];
  const held = new Map();
  const settle = (name, how) => {
    const waiting = held.get(name);
    held.delete(name);
    if (waiting) how(waiting);
    return waiting !== undefined;
  };
  await context.exposeBinding("__zorvCallInvoke", async (_source, name, args) => {
    calls.push([name, args]);
    const answer = answers[name];
    if (!answer) throw new Error(`the command ${name} is not available in this build`);
    // The program answers a picture when the next one is there: a camera's pace, not at once.
    if (name === "call_picture") await new Promise((resolve) => setTimeout(resolve, 30));
    const value = await answer(args ?? {});
    return value instanceof Uint8Array || Buffer.isBuffer(value) ? bytes(value) : value;
  });
  await context.addInitScript(() => {
    const listeners = {};
    window.__zorvTestEmit = (event, payload) => (listeners[event] ?? []).forEach((h) => h({ event, payload }));
    const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer;
    window.__ZORV__ = {
      invoke: async (name, args) => {
        const answer = await window.__zorvCallInvoke(name, args ?? {});
        return answer && typeof answer === "object" && typeof answer.__bytes === "string" ? fromBase64(answer.__bytes) : answer;
      },
      listen(event, handler) {
        (listeners[event] ??= []).push(handler);
        return () => (listeners[event] = listeners[event].filter((h) => h !== handler));
      },
    };
    const log = (window.__hostLog = []);
    const subscribers = new Set();
    const state = { inCall: false, muted: false, deafened: false, sharing: false };
    const changed = () => subscribers.forEach((f) => f());
    const voice = {
      state: () => ({ ...state }),
      subscribe(f) {
        subscribers.add(f);
        return () => subscribers.delete(f);
      },
      toggleMicrophone() {
        state.muted = !state.muted;
        changed();
      },
      toggleDeafened() {
        state.deafened = !state.deafened;
        if (state.deafened) state.muted = true;
        changed();
      },
      setSharing(on) {
        if (state.sharing === on) return;
        state.sharing = on;
        changed();
      },
    };
    const keyHandlers = new Set();
    const requestHandlers = new Set();
    window.__hostVoice = voice;
    window.__hostKey = (identity, index, bytes) => keyHandlers.forEach((h) => h(identity, index, Uint8Array.from(bytes)));
    window.__hostRequest = (request) => requestHandlers.forEach((h) => h(request));
    const host = {
      roomId: "!room:zorv.test",
      roomName: "Standup",
      encrypted: false,
      voice,
      credentials: async () => ({ url: "ws://media.test:7880", token: "room-token" }),
      async joined(identity) {
        log.push(["joined", identity]);
        state.inCall = true;
      },
      async left() {
        log.push(["left"]);
      },
      onKey(handler) {
        keyHandlers.add(handler);
        return () => keyHandlers.delete(handler);
      },
      displayName: (identity) => ({ "ada:DEV": "Ada", "bob:DEV": "Bob", "carol:DEV": "Carol", "dave:DEV": "Dave", "erin:DEV": "Erin", "frank:DEV": "Frank" })[identity] ?? identity,
      onRequest(handler) {
        requestHandlers.add(handler);
        return () => requestHandlers.delete(handler);
      },
      fill: (on) => log.push(["fill", on]),
      openWindow: async () => {
        log.push(["openWindow"]);
        return window.open("about:blank#zorv-call", "zorv-call", "width=420,height=320");
      },
      closeWindow: () => log.push(["closeWindow"]),
      ended: () => log.push(["ended"]),
    };
    window.zorvCallHost = () => host;
  });
  return {
    calls,
    named: (name) => calls.filter(([n]) => n === name).map(([, args]) => args),
    // Each later answer is held until release(name, value) (or fail(name, text)), which tells
    // whether one was waiting.
    hold(name) {
      answers[name] = () => new Promise((resolve, reject) => held.set(name, { resolve, reject }));
    },
    release: (name, value) => settle(name, (h) => h.resolve(value)),
    fail: (name, text) => settle(name, (h) => h.reject(new Error(text))),
    emit: (page, payload) => page.evaluate((p) => window.__zorvTestEmit("zorv://call", p), payload),
    hostLog: (page) => page.evaluate(() => window.__hostLog),
  };
}

// A raw picture: the top half one colour and the bottom half another, each as [y, u, v].
export function i420(width, height, top, bottom, { extra = 0 } = {}) {
  const cw = Math.floor(width / 2);
  const ch = Math.floor(height / 2);
  const out = Buffer.alloc(12 + width * height + 2 * cw * ch + extra);
  out.write("I420", 0, "latin1");
  out.writeUInt32LE(width, 4);
  out.writeUInt32LE(height, 8);
  const y = 12;
  const u = y + width * height;
  const v = u + cw * ch;
  for (let row = 0; row < height; row += 1) out.fill(row < height / 2 ? top[0] : bottom[0], y + row * width, y + (row + 1) * width);
  for (let row = 0; row < ch; row += 1) {
    const colour = row < ch / 2 ? top : bottom;
    out.fill(colour[1], u + row * cw, u + (row + 1) * cw);
    out.fill(colour[2], v + row * cw, v + (row + 1) * cw);
  }
  return out;
}

// A JPEG picture of one colour, made by ffmpeg.
export function jpeg(colour, size = "32x32") {
  return execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", `color=c=${colour}:s=${size}`, "-frames:v", "1", "-f", "mjpeg", "-"]);
}

// The colour at a point of a participant's picture (fractions of its size).
export function pixelAt(page, key, fx, fy) {
  return page.evaluate(([k, x, y]) => {
    const canvas = document.querySelector(`.zorv-call-picture-holder[data-key="${CSS.escape(k)}"] canvas`);
    if (!canvas || canvas.width < 2) return null;
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const g = copy.getContext("2d");
    g.drawImage(canvas, 0, 0);
    const at = g.getImageData(Math.floor(canvas.width * x), Math.floor(canvas.height * y), 1, 1).data;
    return [at[0], at[1], at[2]];
  }, [key, fx, fy]);
}
