// Texts a person understands for what can go wrong while signing in.
export interface SignInFailure {
  kind: "unreachable" | "not-matrix" | "forbidden" | "rate-limited" | "other";
  text: string;
}

export function homeserverAddress(input: string): string {
  const trimmed = input.trim().replace(/\/+$/, "");
  return /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
}

function hostOf(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
}

export function signInFailure(error: unknown, homeserver: string): SignInFailure {
  const e = error as { errcode?: string; httpStatus?: number; name?: string; message?: string };
  const host = hostOf(homeserver);
  if (e?.errcode === "M_FORBIDDEN")
    return { kind: "forbidden", text: "Wrong user name or password." };
  if (e?.errcode === "M_USER_DEACTIVATED") return { kind: "forbidden", text: "This account has been deactivated." };
  if (e?.errcode === "M_LIMIT_EXCEEDED") return { kind: "rate-limited", text: "Too many attempts. Wait a moment, then try again." };
  if (e?.name === "ConnectionError" || e?.name === "TypeError" || (e?.message ?? "").includes("Failed to fetch"))
    return { kind: "unreachable", text: `The server at ${host} could not be reached. Check the address and your connection.` };
  if (e?.httpStatus === 404 || e?.errcode === "M_UNRECOGNIZED" || e?.name === "SyntaxError")
    return { kind: "not-matrix", text: `The server at ${host} does not answer like a Matrix homeserver.` };
  return { kind: "other", text: `Signing in did not work: ${e?.message || "the server gave no reason"}.` };
}
