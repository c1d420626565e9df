// The kept accounts as the session store leaves them in localStorage, read only as far as the boot
// needs them: which account is active and what media requests are authenticated with.
export const SESSIONS_KEY = "mx_session_v3";
export const ACTIVE_ACCOUNT_KEY = "zorv-active-account";

export type KeptSessions = Record<string, unknown>;

export function readSessions(storage: Pick<Storage, "getItem">): KeptSessions | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(SESSIONS_KEY) ?? "null");
  } catch {
    return null;
  }
  return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as KeptSessions) : null;
}

// "zorv-active-account" when it names a kept account, else the first kept account.
export function chooseActiveAccount(storage: Pick<Storage, "getItem">): string | null {
  const sessions = readSessions(storage);
  if (!sessions) return null;
  const ids = Object.keys(sessions);
  if (ids.length === 0) return null;
  const active = storage.getItem(ACTIVE_ACCOUNT_KEY);
  return active !== null && Object.prototype.hasOwnProperty.call(sessions, active) ? active : ids[0];
}

// The access token and homeserver of a kept account, or null when the entry lacks either (a
// marked entry whose secrets live in the system's store has an empty token here).
export function accountMediaAuth(storage: Pick<Storage, "getItem">, userId: string): ZorvMediaAuth | null {
  const entry = readSessions(storage)?.[userId] as { session?: Record<string, unknown> } | undefined;
  const session = entry?.session;
  if (!session || typeof session !== "object") return null;
  const accessToken = session.accessToken;
  const homeserver = session.homeserverUrl ?? session.baseUrl;
  if (typeof accessToken !== "string" || accessToken === "" || typeof homeserver !== "string") return null;
  return { accessToken, homeserver };
}
