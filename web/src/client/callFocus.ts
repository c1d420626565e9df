// Where a room's call meets, and the room token that gets us in. The call's token service
// ("focus") trades an OpenID token of the account for the media server's address and a room
// token. Everyone meets in one media room: the first to call uses the service the homeserver's
// client well-known file names ("org.matrix.msc4143.rtc_foci", type "livekit"), and whoever comes
// later the one the oldest membership of the call names in its "foci_preferred"
// ("focus_selection": "oldest_membership"). An OpenID token goes only to such a service, and only
// over https (loopback http only where a test asks for it).
import type { MatrixClient } from "matrix-js-sdk";
import { ANSWER_LIMIT_MS, LimitError, fetchLimited, withinLimit } from "./limitedFetch";
import type { CallMembership } from "./matrixCall";

const RTC_FOCI_KEY = "org.matrix.msc4143.rtc_foci";
// Tests reach token services on this computer over plain http with this set to "on".
const LOOPBACK_HTTP_SETTING = "zorv.loopbackTokenService";

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

function loopbackHttpAllowed(): boolean {
  try {
    return localStorage.getItem(LOOPBACK_HTTP_SETTING) === "on";
  } catch {
    return false;
  }
}

// The address of a token service that may be given an OpenID token, without trailing slashes;
// null for anything else.
export function tokenServiceAddress(value: unknown, loopbackHttp = loopbackHttpAllowed()): string | null {
  if (typeof value !== "string") return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  const allowed = url.protocol === "https:" || (url.protocol === "http:" && loopbackHttp && LOOPBACK_HOSTS.has(url.hostname));
  return allowed ? url.href.replace(/\/+$/, "") : null;
}

// The livekit token services a membership or a well-known file names, in its order.
export function livekitServices(foci: unknown): string[] {
  if (!Array.isArray(foci)) return [];
  return foci
    .filter((f): f is Record<string, unknown> => !!f && typeof f === "object" && (f as Record<string, unknown>).type === "livekit")
    .map((f) => f.livekit_service_url)
    .filter((url): url is string => typeof url === "string");
}

// The service of the oldest membership (created first; the state key breaks ties) that names one
// we may use; null when none does, and the caller starts the call on its own server's.
export function focusOfOldest(others: readonly CallMembership[], loopbackHttp = loopbackHttpAllowed()): string | null {
  const byAge = [...others].sort((a, b) => a.created - b.created || (a.identity < b.identity ? -1 : a.identity > b.identity ? 1 : 0));
  for (const member of byAge)
    for (const service of member.services) {
      const address = tokenServiceAddress(service, loopbackHttp);
      if (address) return address;
    }
  return null;
}

type Settled = { json: unknown } | { error: unknown };
const settle = (work: Promise<unknown>): Promise<Settled> => work.then((json) => ({ json }), (error: unknown) => ({ error }));

async function wellKnownAt(base: string): Promise<unknown> {
  const answer = await fetchLimited(new URL("/.well-known/matrix/client", base), { headers: { Accept: "application/json" } }, "the server's well-known file");
  return answer.ok ? answer.json : null;
}

// Our own server's token service: from the well-known file of the account's server name, else of
// the homeserver's own address (both asked at once, so that the whole takes one time limit).
// Null when neither names one; a limit that was met is the error when neither did.
export async function tokenService(client: MatrixClient): Promise<string | null> {
  const domain = client.getDomain();
  const places = [...new Set([...(domain ? [`https://${domain}`] : []), client.baseUrl])];
  const answers = places.map((place) => settle(wellKnownAt(place)));
  let limit: unknown = null;
  for (const answer of answers) {
    const settled = await answer;
    if ("error" in settled) {
      if (settled.error instanceof LimitError) limit ??= settled.error;
      continue;
    }
    const wellKnown = settled.json as Record<string, unknown> | null;
    for (const service of livekitServices(wellKnown?.[RTC_FOCI_KEY])) {
      const address = tokenServiceAddress(service);
      if (address) return address;
    }
  }
  if (limit) throw limit;
  return null;
}

// The media room a room token admits to (its "video" grant's room), or null when it cannot be read.
export function tokenRoom(jwt: string): string | null {
  const claims = jwt.split(".")[1];
  if (!claims) return null;
  try {
    const bytes = Uint8Array.from(atob(claims.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
    const json = JSON.parse(new TextDecoder().decode(bytes)) as { video?: { room?: unknown } };
    return typeof json.video?.room === "string" ? json.video.room : null;
  } catch {
    return null;
  }
}

// The media server's address and a room token for this device in this room, from `serviceUrl`
// (an address tokenServiceAddress gave). A token for any other media room is refused.
export async function roomCredentials(client: MatrixClient, roomId: string, serviceUrl: string): Promise<{ url: string; token: string }> {
  const openid = await withinLimit(client.getOpenIdToken(), ANSWER_LIMIT_MS, `the server did not give an OpenID token within ${ANSWER_LIMIT_MS / 1000} s`);
  let answer;
  try {
    answer = await fetchLimited(`${serviceUrl}/sfu/get`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ room: roomId, openid_token: openid, device_id: client.getDeviceId() }),
    }, "the call's token service");
  } catch (error) {
    if (error instanceof LimitError) throw error;
    throw new Error("the call's token service could not be reached");
  }
  if (!answer.ok) throw new Error(`the call's token service refused (${answer.status})`);
  const body = (answer.json ?? {}) as Record<string, unknown>;
  if (typeof body.url !== "string" || typeof body.jwt !== "string") throw new Error("the call's token service gave no media server");
  if (tokenRoom(body.jwt) !== roomId) throw new Error("the call's token service gave a token for another room");
  return { url: body.url, token: body.jwt };
}
