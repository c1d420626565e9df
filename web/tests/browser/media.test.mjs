// The service worker authenticates the homeserver's media: it asks the page for the account's
// token and homeserver, learns that the server has authenticated media and sends the request there
// with the token.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { test } from "node:test";
import { launch, pollPage, profileDir, removeDir, seedStorage, signedIn, startServer } from "./harness.mjs";

// A homeserver that knows only what media requests need, and records what it was asked.
async function startHomeserver() {
  const seen = [];
  const server = createServer((request, response) => {
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Headers", "Authorization");
    if (request.method === "OPTIONS") return response.end();
    seen.push({ path: request.url, authorization: request.headers.authorization ?? null });
    if (request.url === "/_matrix/client/versions") {
      response.setHeader("Content-Type", "application/json");
      return response.end(JSON.stringify({ versions: ["v1.10", "v1.11"] }));
    }
    response.setHeader("Content-Type", "image/svg+xml");
    response.end('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>');
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, seen, stop: () => new Promise((r) => server.close(r)) };
}

test("media of the homeserver go out authenticated", { timeout: 60_000 }, async () => {
  const server = await startServer();
  const homeserver = await startHomeserver();
  const dir = profileDir();
  const context = await launch(dir);
  try {
    await seedStorage(context, server.origin, signedIn(homeserver.origin));
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForSelector("#zorv-main", { timeout: 20_000 });
    await pollPage(page, () => !!navigator.serviceWorker.controller);

    const loaded = await page.evaluate(async (origin) => {
      const image = new Image();
      image.src = `${origin}/_matrix/media/v3/thumbnail/srv.example/abc?width=48&height=48&method=crop`;
      return new Promise((resolve) => {
        image.onload = () => resolve(true);
        image.onerror = () => resolve(false);
      });
    }, homeserver.origin);
    assert.equal(loaded, true);
    // The client's own requests (its sync and the like) are not the service worker's concern here.
    const media = homeserver.seen.filter((s) => s.path.includes("/media/"));
    assert.deepEqual(media, [
      {
        path: "/_matrix/client/v1/media/thumbnail/srv.example/abc?width=48&height=48&method=crop",
        authorization: "Bearer secret-token",
      },
    ]);
    assert.ok(homeserver.seen.some((s) => s.path === "/_matrix/client/versions" && s.authorization === "Bearer secret-token"));
  } finally {
    await context.close();
    await homeserver.stop();
    await server.stop();
    removeDir(dir);
  }
});
