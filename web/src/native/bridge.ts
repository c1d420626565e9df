// The desktop framework's page bridge. Its presence is the test for running inside the desktop
// application; mobile user agents count as a mobile application instead.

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
export async function invokeNative<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw new Error("not inside the desktop application");
  return (await bridge.invoke(name, args)) as T;
}

// Listens to a native event; the returned function stops listening, also before the listener is in
// place. Outside the desktop application nothing is heard.
export function listenNative<T>(event: string, handler: (payload: T) => void): () => void {
  const bridge = nativeBridge();
  if (!bridge) return () => undefined;
  return bridge.listen(event, (message) => handler(message.payload as T));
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
