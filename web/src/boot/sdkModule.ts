import { letGo } from "./letGo";
import { setStage } from "./stage";

export const SDK_MODULE_FAILED = "The SDK module the page asked for could not be used";

export interface WasmCompiler {
  compile(bytes: BufferSource): Promise<WebAssembly.Module>;
  compileStreaming(source: Response | PromiseLike<Response>): Promise<WebAssembly.Module>;
}

// Compiles the SDK module that the page's first script fetched early. Null when it cannot be had;
// the SDK then loads the module by itself, so the start goes on either way.
export async function compileSdkModule(
  wasm: Promise<Response> | undefined,
  compiler: WasmCompiler = WebAssembly,
  log: (message: string, error: unknown) => void = console.warn,
): Promise<WebAssembly.Module | null> {
  let response: Response | undefined;
  try {
    response = await wasm;
  } catch (error) {
    setStage("compile");
    log(SDK_MODULE_FAILED, error);
    return null;
  }
  setStage("compile");
  try {
    if (!response) throw new Error("the page did not fetch it");
    if (!response.ok) throw new Error(`the server answered ${response.status}`);
    // Streaming compilation needs the exact type; anything else is compiled from the whole body.
    if (response.headers.get("Content-Type") === "application/wasm") return await compiler.compileStreaming(response);
    const bytes = await response.arrayBuffer();
    try {
      // The compiled module keeps a copy of its own.
      return await compiler.compile(bytes);
    } finally {
      letGo(bytes);
    }
  } catch (error) {
    log(SDK_MODULE_FAILED, error);
    return null;
  }
}
