// Profiles, filters, push rules, account data and the small endpoints a starting client reads.
import { notFound } from "./http.mjs";

export function accountRoutes(state) {
  const filters = new Map();
  return [
    ["GET", "/_matrix/client/v3/profile/(?<user>[^/]+)(?:/displayname)?", false, ({ params }) => {
      const user = state.users.get(params.user);
      if (!user) throw notFound("No such user");
      return { displayname: user.displayname };
    }],
    ["POST", "/_matrix/client/v3/user/(?<user>[^/]+)/filter", true, async ({ json }) => {
      const filterId = String(filters.size + 1);
      filters.set(filterId, await json());
      return { filter_id: filterId };
    }],
    ["GET", "/_matrix/client/v3/user/(?<user>[^/]+)/filter/(?<filter>[^/]+)", true, ({ params }) => {
      if (!filters.has(params.filter)) throw notFound("No such filter");
      return filters.get(params.filter);
    }],
    ["GET", "/_matrix/client/v3/pushrules/?", true, () => ({
      global: { override: [], underride: [], sender: [], room: [], content: [] },
    })],
    ["GET", "/_matrix/client/v3/user/(?<user>[^/]+)/account_data/(?<type>[^/]+)", true, ({ who, params }) => {
      const data = state.users.get(who.userId).accountData.get(params.type);
      if (!data) throw notFound("Account data not found");
      return data.content;
    }],
    ["PUT", "/_matrix/client/v3/user/(?<user>[^/]+)/account_data/(?<type>[^/]+)", true, async ({ who, params, json }) => {
      state.users.get(who.userId).accountData.set(params.type, { content: await json(), pos: state.bump() });
      return {};
    }],
    ["PUT", "/_matrix/client/v3/user/(?<user>[^/]+)/rooms/(?<room>[^/]+)/account_data/(?<type>[^/]+)", true, () => ({})],
    ["PUT", "/_matrix/client/v3/presence/(?<user>[^/]+)/status", true, () => ({})],
    ["GET", "/_matrix/client/v3/voip/turnServer", true, () => ({})],
    ["GET", "/_matrix/client/v3/pushers", true, () => ({ pushers: [] })],
    ["GET", "/_matrix/client/v3/thirdparty/protocols", true, () => ({})],
    ["GET", "/_matrix/client/v3/room_keys/version", true, () => {
      throw notFound("No current backup version");
    }],
    ["GET", "/_matrix/client/v3/devices", true, ({ who }) => ({
      devices: [...state.users.get(who.userId).devices.keys()].map((device_id) => ({ device_id })),
    })],
  ];
}
