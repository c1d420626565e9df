/// <reference types="vite/client" />

// The build id, also written to /version.json.
declare const __ZORV_BUILD__: string;

interface ZorvMediaAuth {
  accessToken: string;
  homeserver: string;
}

interface ZorvNativeBridge {
  invoke(name: string, args?: Record<string, unknown>, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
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
