// The call page's way to the program: the page bridge of the window around its frame when it can
// reach it (same origin), else its own. Without either every command fails with "Not in the
// desktop app" and nothing is heard.
import { errorText, nativeBridge } from "../native/bridge";
import type { CommandAnswer, CommandArgs, CommandName, EventName, EventPayload } from "../native/contract";

export function callBridge(w: Window = window): ZorvNativeBridge | null {
  try {
    if (w.parent !== w) {
      const outer = nativeBridge(w.parent);
      if (outer) return outer;
    }
  } catch {
    // Another origin around the frame: the page's own bridge.
  }
  return nativeBridge(w);
}

export async function callInvoke<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandAnswer<K>> {
  const bridge = callBridge();
  if (!bridge) throw new Error("Not in the desktop app");
  try {
    return (await bridge.invoke(name, args)) as CommandAnswer<K>;
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

export function callListen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  const bridge = callBridge();
  if (!bridge) return () => undefined;
  return bridge.listen(event, (message) => handler(message.payload as EventPayload<E>));
}

// A command whose failure is read as its fallback (with a warning when one is given).
export async function callQuietly<K extends CommandName, F>(name: K, args: CommandArgs<K>, fallback: F, warning?: string): Promise<CommandAnswer<K> | F> {
  try {
    return await callInvoke(name, args);
  } catch (error) {
    if (warning) console.warn(warning, errorText(error));
    return fallback;
  }
}

// Engine errors arrive as texts; those naming a device error become errors of that name, so
// that the call shows the messages it shows for the browser's devices.
export const DEVICE_ERROR_NAMES = ["NotFoundError", "NotAllowedError", "NotReadableError"] as const;

export function namedError(error: unknown, names: readonly string[] = DEVICE_ERROR_NAMES): Error {
  const text = errorText(error);
  const out = new Error(text);
  const name = names.find((n) => text.includes(n));
  if (name) out.name = name;
  return out;
}

// The bytes of a binary answer, whatever form the bridge gave them. The bridge is usually the main
// page's, whose buffers are that window's ArrayBuffers, not this frame's: tested by their tag.
export function bytesOf(answer: unknown): Uint8Array | null {
  if (Object.prototype.toString.call(answer) === "[object ArrayBuffer]") return new Uint8Array(answer as ArrayBuffer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  return null;
}
