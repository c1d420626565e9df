// A small Matrix homeserver for tests: enough of the client-server API for two accounts to talk,
// encrypted rooms and media included. HTTPS on loopback with a certificate made at test time.
import { createServer } from "node:https";
import { accountRoutes } from "./account.mjs";
import { authRoutes } from "./auth.mjs";
import { DelayedEvents, delayedRoutes } from "./delayed.mjs";
import { MatrixError, authenticate, readJson, sendJson } from "./http.mjs";
import { keyRoutes } from "./keys.mjs";
import { mediaRoutes } from "./media.mjs";
import { roomRoutes } from "./rooms.mjs";
import { rtcRoutes } from "./rtc.mjs";
import { HomeserverState } from "./state.mjs";
import { syncRoutes } from "./sync.mjs";
import { makeTestCertificates } from "./tls.mjs";

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
  "Access-Control-Allow-Headers": "Authorization, Content-Type, X-Requested-With",
};

function compile(routes) {
  return routes.map(([method, path, auth, handler]) => ({ method, pattern: new RegExp(`^${path}$`), auth, handler }));
}

// `livekit` ({url, key, secret}, also settable later as state.livekit) turns on the call's token
// service for that media server; `delayedEvents` false makes it a server without delayed events
// (also settable later as state.delayedEvents).
export async function startHomeserver({ serverName = "zorv.test", users = [], certificates = makeTestCertificates(), quiet = true, livekit = null,
  delayedEvents = true } = {}) {
  const state = new HomeserverState(serverName);
  state.livekit = livekit;
  state.delayedEvents = delayedEvents;
  state.delayed = new DelayedEvents(state);
  state.mediaServed = [];
  state.failSends = 0;
  // The User-Agent of each sync asked, in order: whether the program or its page asked.
  state.syncAgents = [];
  // The longest a sync waits for something to happen, whatever the client asks.
  state.longestPoll = 30_000;
  for (const [name, password] of users) state.addUser(name, password);
  const routes = compile([
    ...authRoutes(state), ...accountRoutes(state), ...syncRoutes(state), ...roomRoutes(state), ...keyRoutes(state), ...mediaRoutes(state), ...delayedRoutes(state),
    ...rtcRoutes(state, certificates),
  ]);

  const server = createServer({ cert: certificates.cert, key: certificates.key }, async (req, res) => {
    for (const [name, value] of Object.entries(CORS)) res.setHeader(name, value);
    const url = new URL(req.url, "https://127.0.0.1");
    const path = decodeURIComponent(url.pathname);
    state.log.push(`${req.method} ${url.pathname}`);
    if (req.method === "GET" && url.pathname.endsWith("/sync")) state.syncAgents.push(req.headers["user-agent"] ?? "");
    if (req.method === "OPTIONS") {
      res.writeHead(204);
      return res.end();
    }
    try {
      for (const route of routes) {
        if (route.method !== req.method) continue;
        const match = route.pattern.exec(path);
        if (!match) continue;
        const who = route.auth ? authenticate(state, req, url) : null;
        const result = await route.handler({ req, res, url, who, params: match.groups ?? {}, json: () => readJson(req) });
        if (result !== undefined) sendJson(res, 200, result);
        return;
      }
      if (!quiet) console.error(`homeserver: no route for ${req.method} ${url.pathname}`);
      sendJson(res, 404, { errcode: "M_UNRECOGNIZED", error: "Unrecognized request" });
    } catch (error) {
      if (error instanceof MatrixError) return sendJson(res, error.status, { errcode: error.errcode, error: error.message, ...error.extra });
      console.error("homeserver:", error);
      sendJson(res, 500, { errcode: "M_UNKNOWN", error: String(error) });
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `https://127.0.0.1:${server.address().port}`;
  return {
    origin,
    state,
    spki: certificates.spki,
    ca: certificates.ca,
    caFile: certificates.caFile,
    stop: () =>
      new Promise((resolve) => {
        state.stopped = true;
        state.delayed.stop();
        for (const wake of state.waiters) wake();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// Run alone: `node tests/homeserver/server.mjs` with users as name:password arguments.
if (import.meta.url === `file://${process.argv[1]}`) {
  const users = process.argv.slice(2).map((pair) => pair.split(":"));
  const hs = await startHomeserver({ users, quiet: false });
  console.log(`homeserver ${hs.origin} spki ${hs.spki}`);
}
