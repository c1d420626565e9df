// The desktop framework's page bridge. Its presence is the test for running inside the desktop
// application; mobile user agents count as a mobile application instead.
import type { CommandAnswer, CommandArgs, CommandName, EventName, EventPayload } from "./contract";

export function nativeBridge(w: Window = window): ZorvNativeBridge | null {
  const bridge = w.__ZORV__;
  if (!bridge) return null;
  const agent = w.navigator.userAgent;
  if (/iPhone|iPad|iPod|Android/.test(agent)) return null;
  if (/Macintosh/.test(agent) && w.navigator.maxTouchPoints > 0) return null;
  return bridge;
}

export function isDesktopApp(w: Window = window): boolean {
  return nativeBridge(w) !== null;
}

// Invokes a native command; outside the desktop application callers take their fallback instead.
// Arguments and answer are the contract's for that command.
export async function invokeNative<K extends CommandName>(name: K, args: CommandArgs<K>, options?: { headers?: Record<string, string> }): Promise<CommandAnswer<K>> {
  const bridge = nativeBridge();
  if (!bridge) throw new Error("not inside the desktop application");
  return (await bridge.invoke(name, args, options)) as CommandAnswer<K>;
}

// Listens to a native event; the returned function stops listening, also before the listener is in
// place. Outside the desktop application nothing is heard.
export function listenNative<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  const bridge = nativeBridge();
  if (!bridge) return () => undefined;
  return bridge.listen(event, (message) => handler(message.payload as EventPayload<E>));
}

// The text of a command's failure, whatever form it took.
export function errorText(error: unknown): string {
  // Errors of another frame (the call page's host lives in the main page) are not this frame's
  // Error, yet carry their message all the same.
  if (error instanceof Error) return error.message;
  const message = error && typeof error === "object" ? (error as { message?: unknown }).message : undefined;
  if (typeof message === "string") return message;
  return typeof error === "string" ? error : JSON.stringify(error);
}
