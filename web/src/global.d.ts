/// <reference types="vite/client" />

// The build id, also written to /version.json.
declare const __ZORV_BUILD__: string;

interface ZorvMediaAuth {
  accessToken: string;
  homeserver: string;
}

// The framework's page bridge as it is: names only. Pages go through invokeNative and listenNative
// (native/bridge.ts) or their call page forms (call/native.ts), which type arguments, answers and
// payloads by the page contract.
interface ZorvNativeBridge {
  invoke(name: import("./native/contract").CommandName, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: import("./native/contract").EventName, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

interface Window {
  __zorvWasm?: Promise<Response>;
  __zorvStage?: string;
  __ZORV__?: ZorvNativeBridge;
  zorvMediaAuth?: () => ZorvMediaAuth;
}

declare module "zorv-crypto-bindings" {
  export * from "@matrix-org/matrix-sdk-crypto-wasm";
  export function __wbg_set_wasm(exports: unknown): void;
}
