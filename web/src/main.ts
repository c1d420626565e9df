// The boot of the application page: page handlers, the active account, the SDK module, then the
// client. The page's inline scripts have already started the module's download and drawn the
// splash.
import "./polyfills";
import { chooseActiveAccount } from "./boot/account";
import { scheduleAssetsMessage } from "./boot/assetsMessage";
import { loadPart } from "./boot/lazy";
import { installPageHandlers } from "./boot/pageHandlers";
import { compileSdkModule } from "./boot/sdkModule";
import { answerUserinfo, registerServiceWorker } from "./boot/serviceWorker";
import { setStage } from "./boot/stage";
import { deleteMarkedStoresInPage, reloadOnClearCache } from "./clearCache";
import { setActiveMediaAccount, watchServiceWorkerChanges } from "./mediaUrl";
import { initSdk, loadOnFirstInput, releaseEarlyModule, sdkModulePath } from "./sdk/cryptoWasm";
import { setupDesktop } from "./native/desktopSetup";
import { startUpdateChecks } from "./native/updates";
import { navigate } from "./client/router";
import { answerSsoCallback } from "./client/sso";
import { reportNewerBuild } from "./update";

async function boot(): Promise<void> {
  // The identity provider's return: hand the address to the page that opened us.
  if (answerSsoCallback()) return;
  installPageHandlers();
  let controller: { restartSync(): void } | null = null;
  setupDesktop({ openRoute: (path) => navigate(path), restartSync: () => controller?.restartSync() });
  startUpdateChecks();
  reloadOnClearCache();
  watchServiceWorkerChanges();

  const account = chooseActiveAccount(localStorage);
  let auth: ZorvMediaAuth | null = null;
  const mediaAuth = () => auth;
  void deleteMarkedStoresInPage().catch((error: unknown) => console.warn("[clearCache]", error));

  if (account) {
    const compiled = await compileSdkModule(window.__zorvWasm);
    setStage("sdk");
    try {
      await initSdk(compiled);
    } catch (error) {
      console.error("The SDK could not be started", error);
    }
  } else {
    // Nobody is signed in: the sign-in form needs no crypto, and the module is loaded once someone
    // starts filling it in (or else by the SDK when the session starts), not kept compiled behind
    // an idle form. The early download is let go.
    await releaseEarlyModule(window.__zorvWasm);
    loadOnFirstInput(document);
  }

  setStage("app");
  const root = document.getElementById("root");
  const app = await loadPart(() => import("./client/App"));
  if (!root || !app) return;
  let shown = false;
  let answering = false;
  controller = app.renderApp(root, {
    account,
    onAccountStarted: (started) => {
      auth = started;
      window.zorvMediaAuth = () => started;
      void setActiveMediaAccount(started);
      if (!answering) answerUserinfo(navigator.serviceWorker, location.origin, mediaAuth);
      answering = true;
      void registerServiceWorker();
    },
    onAccountStopped: () => {
      auth = null;
      delete window.zorvMediaAuth;
      void setActiveMediaAccount(null);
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
