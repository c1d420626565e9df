// Calls, the Matrix way: the client well-known file names the call's token service
// ("org.matrix.msc4143.rtc_foci", type "livekit"), the homeserver hands out OpenID tokens and
// checks them for others (the federation userinfo endpoint), and the token service trades a
// checked OpenID token of a room member for the media server's address and a room token signed
// with the media server's API key and secret (HS256). Besides the one at TOKEN_SERVICE_PATH (for
// state.livekit), a test may set up more token services (state.moreTokenServices: path ->
// media server), have the well-known file name one of them to clients that reach the server
// under another host name (state.wellKnownByHost: host name -> path), and read who was given a
// token where (state.tokensGiven: [{ service, userId }]).
import { createHmac } from "node:crypto";
import { request } from "node:https";
import { id } from "./state.mjs";
import { MatrixError, forbidden } from "./http.mjs";

export const TOKEN_SERVICE_PATH = "/livekit/jwt";
const OPENID_LIFETIME_S = 3600;
const ROOM_TOKEN_LIFETIME_S = 6 * 3600;

const base64url = (data) => Buffer.from(data).toString("base64url");

// A LiveKit room token: iss is the API key, sub the identity, video the room grant.
export function signRoomToken({ key, secret }, { room, identity, name, lifetime = ROOM_TOKEN_LIFETIME_S }) {
  const now = Math.floor(Date.now() / 1000);
  const header = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const claims = base64url(JSON.stringify({
    iss: key, sub: identity, name, nbf: now, exp: now + lifetime, jti: id(9),
    video: { room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true },
  }));
  const signature = createHmac("sha256", secret).update(`${header}.${claims}`).digest("base64url");
  return `${header}.${claims}.${signature}`;
}

// Asks the homeserver, as another server would, whose OpenID token this is.
function userinfo(origin, ca, accessToken) {
  const url = new URL("/_matrix/federation/v1/openid/userinfo", origin);
  url.searchParams.set("access_token", accessToken);
  return new Promise((resolve, reject) => {
    const req = request(url, { ca }, (res) => {
      let text = "";
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => {
        try {
          resolve({ status: res.statusCode, body: JSON.parse(text) });
        } catch (error) {
          reject(error);
        }
      });
    });
    req.on("error", reject);
    req.end();
  });
}

export function rtcRoutes(state, { ca }) {
  const origin = (req) => `https://${req.headers.host}`;
  state.moreTokenServices = new Map();
  state.wellKnownByHost = {};
  state.tokensGiven = [];
  const mediaServerAt = (path) => (path === TOKEN_SERVICE_PATH ? state.livekit : state.moreTokenServices.get(path)) ?? null;
  return [
    // A test makes the file never answer with state.wellKnownStalls.
    ["GET", "/.well-known/matrix/client", false, ({ req }) => {
      if (state.wellKnownStalls) return new Promise(() => undefined);
      const path = state.wellKnownByHost[new URL(origin(req)).hostname] ?? TOKEN_SERVICE_PATH;
      return {
        "m.homeserver": { base_url: origin(req) },
        ...(mediaServerAt(path) ? { "org.matrix.msc4143.rtc_foci": [{ type: "livekit", livekit_service_url: `${origin(req)}${path}` }] } : {}),
      };
    }],
    ["POST", "/_matrix/client/v3/user/(?<user>[^/]+)/openid/request_token", true, ({ who, params }) => {
      if (params.user !== who.userId) throw forbidden("Cannot request an OpenID token for another user");
      const token = id(18);
      state.openidTokens.set(token, { userId: who.userId, expires: Date.now() + OPENID_LIFETIME_S * 1000 });
      return { access_token: token, token_type: "Bearer", matrix_server_name: state.serverName, expires_in: OPENID_LIFETIME_S };
    }],
    ["GET", "/_matrix/federation/v1/openid/userinfo", false, ({ url }) => {
      const entry = state.openidTokens.get(url.searchParams.get("access_token") ?? "");
      if (!entry || entry.expires < Date.now()) throw new MatrixError(401, "M_UNKNOWN_TOKEN", "Access token unknown or expired");
      return { sub: entry.userId };
    }],
    // The token service: {room, openid_token, device_id} -> {url, jwt}.
    ["POST", "(?<service>/livekit/[^/]+)/sfu/get", false, async ({ req, json, params }) => {
      const livekit = mediaServerAt(params.service);
      if (!livekit) throw new MatrixError(404, "M_NOT_FOUND", "No media server here");
      const body = await json();
      const openid = body.openid_token ?? {};
      const roomId = typeof body.room === "string" ? body.room : "";
      const deviceId = typeof body.device_id === "string" ? body.device_id : "";
      if (!roomId || !deviceId || typeof openid.access_token !== "string")
        throw new MatrixError(400, "M_BAD_JSON", "room, device_id and openid_token are needed");
      if (openid.matrix_server_name !== state.serverName) throw forbidden("Tokens of that server are not accepted here");
      state.tokenServiceChecks += 1;
      const checked = await userinfo(origin(req), ca, openid.access_token);
      if (checked.status !== 200 || typeof checked.body.sub !== "string") throw new MatrixError(401, "M_UNAUTHORIZED", "The OpenID token was not accepted");
      const userId = checked.body.sub;
      const room = state.rooms.get(roomId);
      if (!room || state.membership(room, userId) !== "join") throw forbidden(`${userId} is not in the room`);
      const identity = `${userId}:${deviceId}`;
      const jwt = signRoomToken(livekit, { room: roomId, identity, name: state.users.get(userId)?.displayname ?? userId });
      state.tokensGiven.push({ service: params.service, userId });
      return { url: livekit.url, jwt };
    }],
  ];
}
