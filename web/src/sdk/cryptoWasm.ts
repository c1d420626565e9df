// Stands in for the crypto package's browser entry so that the SDK module compiled during the boot
// can be used: the package itself only loads its module from an address. The SDK's own
// initAsync() then finds the module already in place.
import * as bindings from "zorv-crypto-bindings";
import moduleUrl from "zorv-crypto-module?url";
import { letGo } from "../boot/letGo";

export * from "zorv-crypto-bindings";

export const sdkModulePath: string = moduleUrl;

bindings.__wbg_set_wasm(
  new Proxy(
    {},
    {
      get() {
        throw new Error("The crypto module was used before it was initialised.");
      },
    },
  ),
);

let loaded: Promise<void> | null = null;

// A module fetched here is compiled from its whole body: compiling it while it streams in decodes
// it on the page's thread, some 70 ms that the sign-in's own work then waits behind. The compiled
// module keeps a copy of its own, so the body goes at once.
async function compileFetched(url: URL | string): Promise<WebAssembly.Module> {
  const bytes = await (await fetch(url)).arrayBuffer();
  try {
    return await WebAssembly.compile(bytes);
  } finally {
    letGo(bytes);
  }
}

async function instantiate(source: WebAssembly.Module | URL | string): Promise<void> {
  const imports = { "./matrix_sdk_crypto_wasm_bg.js": bindings as unknown as WebAssembly.ModuleImports };
  const module = source instanceof WebAssembly.Module ? source : await compileFetched(source);
  const instance = await WebAssembly.instantiate(module, imports);
  bindings.__wbg_set_wasm(instance.exports);
  (instance.exports.__wbindgen_start as () => void)();
}

function load(source: WebAssembly.Module | URL | string): Promise<void> {
  if (!loaded) {
    loaded = instantiate(source).catch((error: unknown) => {
      loaded = null;
      throw error;
    });
  }
  return loaded;
}

export function initAsync(url: URL | string = moduleUrl): Promise<void> {
  return load(url);
}

// Initialises the SDK with the module compiled during the boot, or lets it fetch its own.
export async function initSdk(compiled: WebAssembly.Module | null): Promise<void> {
  if (compiled) {
    try {
      await load(compiled);
      return;
    } catch (error) {
      console.warn("The SDK could not start from the compiled module, it loads its own", error);
    }
  }
  await load(moduleUrl);
}

// Lets go of the module the page's first script started fetching, when it is not wanted: its
// answer is awaited (the start's stages stay in order) and its body left unread.
export async function releaseEarlyModule(early: Promise<Response> | undefined): Promise<void> {
  try {
    await (await early)?.body?.cancel();
  } catch {
    // Not had, or already gone: nothing is held either way.
  }
}

// Starts loading the module at the first typing or submit in `target` (the sign-in form waiting
// for someone), so that it is mostly ready when the session asks for it.
export function loadOnFirstInput(target: Pick<EventTarget, "addEventListener" | "removeEventListener">): void {
  const events = ["input", "submit"];
  const start = () => {
    for (const name of events) target.removeEventListener(name, start, true);
    initAsync().catch((error: unknown) => console.warn("The crypto module could not be loaded ahead", error));
  };
  for (const name of events) target.addEventListener(name, start, true);
}
