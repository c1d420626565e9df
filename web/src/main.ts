// The boot of the application page: page handlers, the active account, the SDK module, then the
// client. The page's inline scripts have already started the module's download and drawn the
// splash.
import { accountMediaAuth, chooseActiveAccount } from "./boot/account";
import { scheduleAssetsMessage } from "./boot/assetsMessage";
import { loadPart } from "./boot/lazy";
import { installPageHandlers } from "./boot/pageHandlers";
import { compileSdkModule } from "./boot/sdkModule";
import { answerUserinfo, registerServiceWorker } from "./boot/serviceWorker";
import { setStage } from "./boot/stage";
import { deleteMarkedStoresInPage, reloadOnClearCache } from "./clearCache";
import { setActiveMediaAccount, watchServiceWorkerChanges } from "./mediaUrl";
import { initSdk, sdkModulePath } from "./sdk/cryptoWasm";
import { reportNewerBuild, setupNativeBridge } from "./update";

async function boot(): Promise<void> {
  installPageHandlers();
  setupNativeBridge();
  reloadOnClearCache();
  watchServiceWorkerChanges();

  const account = chooseActiveAccount(localStorage);
  const mediaAuth = () => (account ? accountMediaAuth(localStorage, account) : null);
  void deleteMarkedStoresInPage().catch((error: unknown) => console.warn("[clearCache]", error));

  const compiled = await compileSdkModule(window.__zorvWasm);
  setStage("sdk");
  try {
    await initSdk(compiled);
  } catch (error) {
    console.error("The SDK could not be started", error);
  }

  setStage("app");
  const root = document.getElementById("root");
  const app = await loadPart(() => import("./client/App"));
  if (!root || !app) return;
  let shown = false;
  app.renderApp(root, {
    account,
    onAccountStarted: () => {
      const auth = mediaAuth();
      if (auth) window.zorvMediaAuth = () => auth;
      void setActiveMediaAccount(auth);
      answerUserinfo(navigator.serviceWorker, location.origin, mediaAuth);
      void registerServiceWorker();
    },
    onMainViewShown: () => {
      if (shown) return;
      shown = true;
      scheduleAssetsMessage(sdkModulePath);
      void reportNewerBuild();
    },
  });
}

void boot();
