// Media: upload, and authenticated download and thumbnails (the older unauthenticated paths know
// no media, as on servers that froze them).
import { id } from "./state.mjs";
import { notFound, readBody } from "./http.mjs";

export function mediaRoutes(state) {
  const serve = ({ params, res }) => {
    const item = params.server === state.serverName ? state.media.get(params.media) : undefined;
    if (!item) throw notFound("Media not found");
    state.mediaServed.push(params.media);
    res.writeHead(200, {
      "Content-Type": item.contentType,
      "Content-Length": item.bytes.length,
      "Content-Disposition": `inline; filename*=utf-8''${encodeURIComponent(item.filename)}`,
      "Cross-Origin-Resource-Policy": "cross-origin",
    });
    res.end(item.bytes);
    return undefined;
  };
  return [
    ["POST", "/_matrix/media/v3/upload", true, async ({ req, url }) => {
      const mediaId = id(12);
      state.media.set(mediaId, {
        bytes: await readBody(req),
        contentType: req.headers["content-type"] ?? "application/octet-stream",
        filename: url.searchParams.get("filename") ?? "file",
      });
      return { content_uri: `mxc://${state.serverName}/${mediaId}` };
    }],
    ["GET", "/_matrix/client/v1/media/config", true, () => ({ "m.upload.size": 50 * 1024 * 1024 })],
    ["GET", "/_matrix/media/v3/config", true, () => ({ "m.upload.size": 50 * 1024 * 1024 })],
    ["GET", "/_matrix/client/v1/media/(?:download|thumbnail)/(?<server>[^/]+)/(?<media>[^/]+)(?:/[^/]*)?", true, serve],
    ["GET", "/_matrix/media/v3/(?:download|thumbnail)/(?<server>[^/]+)/(?<media>[^/]+)(?:/[^/]*)?", false, () => {
      throw notFound("Media not found");
    }],
  ];
}
