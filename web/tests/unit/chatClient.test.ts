// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { PER_ROOM_MS, RoomNotifier, type RoomNotice } from "../../src/client/notifications";
import { parseRoute } from "../../src/client/router";
import { homeserverAddress, signInFailure } from "../../src/client/signInErrors";
import { DecryptionFailureCode } from "matrix-js-sdk/lib/crypto-api";
import { messageSummary } from "../../src/client/messageSummary";
import { stripReplyFallback, undecryptable } from "../../src/client/timeline";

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

describe("notifications", () => {
  it("shows at most one per room every 8 s, then the latest held back", () => {
    vi.useFakeTimers();
    const shown: string[] = [];
    const notifier = new RoomNotifier((n: RoomNotice) => shown.push(`${n.roomId}:${n.body}`));
    notifier.notify({ roomId: "a", title: "A", body: "1" });
    notifier.notify({ roomId: "a", title: "A", body: "2" });
    notifier.notify({ roomId: "b", title: "B", body: "x" });
    notifier.notify({ roomId: "a", title: "A", body: "3" });
    expect(shown).toEqual(["a:1", "b:x"]);
    vi.advanceTimersByTime(PER_ROOM_MS - 1);
    expect(shown).toEqual(["a:1", "b:x"]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(["a:1", "b:x", "a:3"]);
    notifier.notify({ roomId: "a", title: "A", body: "4" });
    vi.advanceTimersByTime(PER_ROOM_MS);
    expect(shown).toEqual(["a:1", "b:x", "a:3", "a:4"]);
    vi.useRealTimers();
  });
});

// What a message that cannot be decrypted says, by the library's reason: keys on their way say
// "yet"; history from before this device signed in says its keys are not on this device.
describe("undecryptable messages", () => {
  const notHere = "The keys of this message are not on this device: it was sent before you signed in here";
  it.each([
    [DecryptionFailureCode.HISTORICAL_MESSAGE_NO_KEY_BACKUP, `${notHere}, and there is no key backup to bring them.`, "Encrypted message, its keys are not on this device"],
    [DecryptionFailureCode.HISTORICAL_MESSAGE_BACKUP_UNCONFIGURED, `${notHere}, and this device cannot use the key backup.`, "Encrypted message, its keys are not on this device"],
    [DecryptionFailureCode.HISTORICAL_MESSAGE_USER_NOT_JOINED, "The keys of this message are not on this device: it was sent while you were not in the room.", "Encrypted message, its keys are not on this device"],
    [DecryptionFailureCode.MEGOLM_KEY_WITHHELD, "The sender's device did not share the keys of this message with this device.", "Encrypted message, its keys were not shared with this device"],
    [DecryptionFailureCode.MEGOLM_KEY_WITHHELD_FOR_UNVERIFIED_DEVICE, "The sender shares keys only with verified devices, and this device is not verified.", "Encrypted message, its keys were not shared with this device"],
    [DecryptionFailureCode.MEGOLM_UNKNOWN_INBOUND_SESSION_ID, "This message could not be decrypted yet.", "Encrypted message, not decrypted yet"],
    [DecryptionFailureCode.OLM_UNKNOWN_MESSAGE_INDEX, "This message could not be decrypted yet.", "Encrypted message, not decrypted yet"],
    [DecryptionFailureCode.HISTORICAL_MESSAGE_WORKING_BACKUP, "This message could not be decrypted yet.", "Encrypted message, not decrypted yet"],
    [DecryptionFailureCode.UNKNOWN_ERROR, "This message could not be decrypted yet.", "Encrypted message, not decrypted yet"],
    [null, "This message could not be decrypted yet.", "Encrypted message, not decrypted yet"],
  ])("%s", (reason, text, preview) => {
    expect(undecryptable(reason)).toEqual({ text, preview });
  });
});

// The one line the room list and the notices show of a message: never the library's stand-in
// body of one that could not be decrypted.
describe("message summaries", () => {
  const event = (content: Record<string, unknown>, reason: DecryptionFailureCode | null = null, failed = false) =>
    ({ isDecryptionFailure: () => failed, decryptionFailureReason: reason, getContent: () => content }) as never;
  it.each([
    [event({ msgtype: "m.text", body: "Tea at five?" }), "Tea at five?"],
    [event({ msgtype: "m.image", body: "cat.png" }), "sent an image"],
    [event({ msgtype: "m.file", body: "notes.pdf" }), "sent a file"],
    [event({}), ""],
    [event({ msgtype: "m.bad.encrypted", body: "** Unable to decrypt: DecryptionError: unknown **" }, DecryptionFailureCode.HISTORICAL_MESSAGE_NO_KEY_BACKUP, true), "Encrypted message, its keys are not on this device"],
    [event({ msgtype: "m.bad.encrypted", body: "** Unable to decrypt **" }, DecryptionFailureCode.MEGOLM_UNKNOWN_INBOUND_SESSION_ID, true), "Encrypted message, not decrypted yet"],
  ])("%#", (e, summary) => {
    expect(messageSummary(e)).toBe(summary);
  });
});
