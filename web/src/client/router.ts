// The client's routes: "/" (the room list), "/room/<room id or alias>[/<event id>]" and
// "/space/<id>".
export type Route = { kind: "home" } | { kind: "room"; roomId: string; eventId?: string } | { kind: "space"; spaceId: string };

export function parseRoute(path: string): Route {
  const room = /^\/room\/([^/?#]+)(?:\/([^/?#]+))?/.exec(path);
  if (room) {
    const roomId = safeDecode(room[1]);
    return room[2] ? { kind: "room", roomId, eventId: safeDecode(room[2]) } : { kind: "room", roomId };
  }
  const space = /^\/space\/([^/?#]+)/.exec(path);
  if (space) return { kind: "space", spaceId: safeDecode(space[1]) };
  return { kind: "home" };
}

function safeDecode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

export const roomPath = (roomId: string) => `/room/${encodeURIComponent(roomId)}`;

const listeners = new Set<(route: Route) => void>();

export function currentRoute(): Route {
  return parseRoute(location.pathname);
}

export function navigate(path: string, replace = false): void {
  if (path !== location.pathname + location.search) {
    if (replace) history.replaceState(null, "", path);
    else history.pushState(null, "", path);
  }
  for (const listener of listeners) listener(currentRoute());
}

export function onRoute(listener: (route: Route) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

window.addEventListener("popstate", () => {
  for (const listener of listeners) listener(currentRoute());
});
