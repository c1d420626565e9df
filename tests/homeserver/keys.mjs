// End-to-end encryption: device keys, one-time keys and messages sent to devices.
export function keyRoutes(state) {
  const device = (who) => state.users.get(who.userId).devices.get(who.deviceId);
  return [
    ["POST", "/_matrix/client/v3/keys/upload", true, async ({ who, json }) => {
      const body = await json();
      const d = device(who);
      const delay = body.device_keys ? state.keysUploadDelay.get(who.userId) : undefined;
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      if (body.device_keys) {
        d.keys = body.device_keys;
        state.deviceChanges.push({ pos: state.bump(), userId: who.userId });
      }
      for (const [keyId, key] of Object.entries(body.one_time_keys ?? {})) d.otks.set(keyId, key);
      for (const [keyId, key] of Object.entries(body.fallback_keys ?? {})) d.fallback.set(keyId, key);
      return { one_time_key_counts: { signed_curve25519: d.otks.size } };
    }],
    ["POST", "/_matrix/client/v3/keys/query", true, async ({ json }) => {
      const body = await json();
      const out = {};
      for (const [userId, wanted] of Object.entries(body.device_keys ?? {})) {
        const user = state.users.get(userId);
        if (!user) continue;
        out[userId] = {};
        for (const [deviceId, d] of user.devices)
          if (d.keys && (!wanted?.length || wanted.includes(deviceId))) out[userId][deviceId] = d.keys;
      }
      return { device_keys: out, failures: {}, master_keys: {}, self_signing_keys: {}, user_signing_keys: {} };
    }],
    ["POST", "/_matrix/client/v3/keys/claim", true, async ({ json }) => {
      const body = await json();
      const out = {};
      for (const [userId, devices] of Object.entries(body.one_time_keys ?? {})) {
        for (const [deviceId, algorithm] of Object.entries(devices)) {
          const d = state.users.get(userId)?.devices.get(deviceId);
          if (!d) continue;
          const pick = (keys, remove) => {
            for (const [keyId, key] of keys) {
              if (!keyId.startsWith(`${algorithm}:`)) continue;
              if (remove) keys.delete(keyId);
              return { [keyId]: key };
            }
            return null;
          };
          const key = pick(d.otks, true) ?? pick(d.fallback, false);
          if (key) (out[userId] ??= {})[deviceId] = key;
        }
      }
      return { one_time_keys: out, failures: {} };
    }],
    ["GET", "/_matrix/client/v3/keys/changes", true, ({ url }) => {
      const from = Number(url.searchParams.get("from")) || 0;
      return { changed: [...new Set(state.deviceChanges.filter((c) => c.pos > from).map((c) => c.userId))], left: [] };
    }],
    ["PUT", "/_matrix/client/v3/sendToDevice/(?<type>[^/]+)/(?<txn>[^/]+)", true, async ({ who, params, json }) => {
      const body = await json();
      for (const [userId, devices] of Object.entries(body.messages ?? {})) {
        const user = state.users.get(userId);
        if (!user) continue;
        for (const [deviceId, content] of Object.entries(devices)) {
          const targets = deviceId === "*" ? [...user.devices.keys()] : [deviceId];
          for (const target of targets) {
            const key = `${userId}|${target}`;
            const deliver = () => {
              if (!state.toDevice.has(key)) state.toDevice.set(key, []);
              state.toDevice.get(key).push({ pos: state.bump(), event: { type: params.type, sender: who.userId, content } });
            };
            // A test may hold back what one account sends to devices.
            const held = state.toDeviceDelay.get(who.userId) ?? 0;
            if (held > 0) setTimeout(deliver, held).unref();
            else deliver();
          }
        }
      }
      return {};
    }],
  ];
}
