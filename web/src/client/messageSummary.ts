// A message in one line, for the room list and for notices: what kind it is, or its text. A
// message that could not be decrypted says why, never the library's stand-in text in its body.
import type { MatrixEvent } from "matrix-js-sdk";
import { TOO_LARGE_TYPE } from "./oversizedEvents";
import { TOO_LARGE_TEXT, undecryptable } from "./timeline";

export type SummarisedEvent = Pick<MatrixEvent, "isDecryptionFailure" | "decryptionFailureReason" | "getContent"> & Partial<Pick<MatrixEvent, "getType">>;

export function messageSummary(event: SummarisedEvent): string {
  if (event.getType?.() === TOO_LARGE_TYPE) return TOO_LARGE_TEXT;
  if (event.isDecryptionFailure()) return undecryptable(event.decryptionFailureReason).preview;
  const c = event.getContent();
  if (c.msgtype === "m.image") return "sent an image";
  if (c.msgtype === "m.file") return "sent a file";
  return String(c.body ?? "");
}
