// Request and answer helpers shared by the endpoint groups.
export class MatrixError extends Error {
  constructor(status, errcode, error) {
    super(error);
    this.status = status;
    this.errcode = errcode;
  }
}

export const notFound = (what = "Not found") => new MatrixError(404, "M_NOT_FOUND", what);
export const forbidden = (what) => new MatrixError(403, "M_FORBIDDEN", what);

export function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

export async function readBody(req, limit = 20 * 1024 * 1024) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new MatrixError(413, "M_TOO_LARGE", "The request is too large");
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

export async function readJson(req) {
  const body = await readBody(req);
  if (body.length === 0) return {};
  try {
    return JSON.parse(body.toString("utf8"));
  } catch {
    throw new MatrixError(400, "M_NOT_JSON", "The body is not JSON");
  }
}

// The caller's account from the bearer token (or the access_token query parameter).
export function authenticate(state, req, url) {
  const header = req.headers.authorization ?? "";
  const token = header.startsWith("Bearer ") ? header.slice(7) : url.searchParams.get("access_token");
  if (!token) throw new MatrixError(401, "M_MISSING_TOKEN", "Missing access token");
  const who = state.tokens.get(token);
  if (!who) throw new MatrixError(401, "M_UNKNOWN_TOKEN", "Unknown access token");
  return { ...who, token };
}
