// Sign-in, sign-out and the discovery endpoints a client asks first.
import { id } from "./state.mjs";
import { MatrixError, forbidden } from "./http.mjs";

export function authRoutes(state) {
  return [
    ["GET", "/_matrix/client/versions", false, () => ({
      versions: ["v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6", "v1.7", "v1.8", "v1.9", "v1.10", "v1.11"],
      unstable_features: state.delayedEvents ? { "org.matrix.msc4140": true } : {},
    })],
    ["GET", "/_matrix/client/v3/login", false, () => ({
      flows: [{ type: "m.login.password" }, ...(state.ssoUser ? [{ type: "m.login.sso" }, { type: "m.login.token" }] : [])],
    })],
    // Single sign-on for tests: the identity provider signs in state.ssoUser at once.
    ["GET", "/_matrix/client/v3/login/sso/redirect", false, ({ url, res }) => {
      const back = url.searchParams.get("redirectUrl");
      if (!state.ssoUser || !back) throw new MatrixError(400, "M_UNRECOGNIZED", "No single sign-on here");
      const loginToken = id(12);
      state.loginTokens.set(loginToken, `@${state.ssoUser}:${state.serverName}`);
      const target = new URL(back);
      target.searchParams.set("loginToken", loginToken);
      res.writeHead(302, { Location: target.href });
      res.end();
      return undefined;
    }],
    ["POST", "/_matrix/client/v3/login", false, async ({ json }) => {
      const body = await json();
      let userId;
      if (body.type === "m.login.token") {
        userId = state.loginTokens.get(body.token);
        state.loginTokens.delete(body.token);
        if (!userId) throw forbidden("Invalid login token");
      } else if (body.type === "m.login.password") {
        const given = body.identifier?.user ?? body.user ?? "";
        userId = given.startsWith("@") ? given : `@${given}:${state.serverName}`;
        if (state.users.get(userId)?.password !== body.password) throw forbidden("Invalid username or password");
      } else {
        throw new MatrixError(400, "M_UNKNOWN", "Unknown login type");
      }
      const user = state.users.get(userId);
      const deviceId = body.device_id ?? id(6).toUpperCase();
      const token = `syt_${id(18)}`;
      state.tokens.set(token, { userId, deviceId });
      if (!user.devices.has(deviceId))
        user.devices.set(deviceId, { keys: null, otks: new Map(), fallback: new Map(), name: body.initial_device_display_name });
      return { user_id: userId, access_token: token, device_id: deviceId, home_server: state.serverName };
    }],
    ["POST", "/_matrix/client/v3/logout", true, ({ who }) => {
      state.tokens.delete(who.token);
      state.logouts.push(who);
      return {};
    }],
    ["GET", "/_matrix/client/v3/account/whoami", true, ({ who }) => ({ user_id: who.userId, device_id: who.deviceId })],
    ["GET", "/_matrix/client/v3/capabilities", true, () => ({
      capabilities: { "m.change_password": { enabled: false }, "m.room_versions": { default: "10", available: { 10: "stable" } } },
    })],
  ];
}
