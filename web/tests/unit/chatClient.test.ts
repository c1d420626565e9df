// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { parseRoute } from "../../src/client/router";
import { homeserverAddress, signInFailure } from "../../src/client/signInErrors";
import { stripReplyFallback } from "../../src/client/timeline";

describe("sign-in failures", () => {
  const hs = "https://chat.example.org";
  it.each([
    [{ errcode: "M_FORBIDDEN", httpStatus: 403 }, "Wrong user name or password."],
    [{ name: "ConnectionError", message: "fetch failed: Failed to fetch" }, "The server at chat.example.org could not be reached. Check the address and your connection."],
    [{ httpStatus: 404, errcode: "M_UNRECOGNIZED" }, "The server at chat.example.org does not answer like a Matrix homeserver."],
    [{ errcode: "M_LIMIT_EXCEEDED" }, "Too many attempts. Wait a moment, then try again."],
    [{ errcode: "M_USER_DEACTIVATED" }, "This account has been deactivated."],
    [{ message: "boom" }, "Signing in did not work: boom."],
  ])("%o", (error, text) => {
    expect(signInFailure(error, hs).text).toBe(text);
  });

  it.each([
    ["matrix.org", "https://matrix.org"],
    ["https://hs.example/ ", "https://hs.example"],
    ["http://127.0.0.1:8008/", "http://127.0.0.1:8008"],
  ])("homeserver %s → %s", (input, address) => {
    expect(homeserverAddress(input)).toBe(address);
  });
});

describe("routes", () => {
  it.each([
    ["/", { kind: "home" }],
    ["/room/!a%3Ab", { kind: "room", roomId: "!a:b" }],
    ["/room/!a:b/$e", { kind: "room", roomId: "!a:b", eventId: "$e" }],
    ["/space/!s:x", { kind: "space", spaceId: "!s:x" }],
    ["/room/%E0%A4%A", { kind: "room", roomId: "%E0%A4%A" }],
  ])("%s", (path, route) => {
    expect(parseRoute(path)).toEqual(route);
  });
});

describe("reply fallback", () => {
  it("is left out of the shown text", () => {
    expect(stripReplyFallback("> <@bob:x> hello\n> more\n\nmy answer")).toBe("my answer");
    expect(stripReplyFallback("plain text")).toBe("plain text");
  });
});
