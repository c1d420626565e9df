// The client's top level: the session store, then sign-in, a locked saved session, or the chat.
import { HttpApiEvent, type MatrixClient } from "matrix-js-sdk";
import { ACTIVE_ACCOUNT_KEY } from "../boot/account";
import { clearCacheInPage, storeDatabases } from "../clearCache";
import { invokeNative, isDesktopApp, listenNative } from "../native/bridge";
import { LAPSED_TEXT, SessionSecrets, lockedText, type KeptEntry } from "../session/sessionSecrets";
import { createChatView, type ChatView } from "./chatView";
import { askConfirm, showNotice, type Notice } from "./dialogs";
import { button, el } from "./dom";
import { clearSessionStores, sessionInfo, signOut, startClient, type SessionInfo } from "./session";
import { setPageMediaAuth } from "./media";
import { renderSignIn } from "./signIn";
import { StartCache, nameThePlaceholders, startCacheName } from "./startCache";
import "./chat.css";

export interface AppHooks {
  account: string | null;
  // The client starts to sync the account.
  onAccountStarted: (auth: ZorvMediaAuth) => void;
  onAccountStopped: () => void;
  onMainViewShown: () => void;
}

export interface AppController {
  restartSync(): void;
}

const UNLOCK_RETRY_MS = 10_000;
const UNLOCK_RETRIES = 12;
const PLACEHOLDER_LIMIT_MS = 5_000;

// Signing out deletes the account's local store, and with it the keys of its encrypted rooms: the
// client keeps no backup of them on the server.
const SIGN_OUT_TEXT =
  "The keys of your encrypted messages are kept only on this computer, and signing out deletes them. After that the encrypted history you have here can no longer be read, here or when you sign in again.";

const inEncryptedRooms = (client: MatrixClient) =>
  client.getRooms().some((room) => room.getMyMembership() === "join" && room.hasEncryptionStateEvent());

// While the system's store of secrets cannot be used the sessions are kept in this page's memory:
// the window says what that means and offers to keep them, unprotected, on this computer.
function watchSecretsInMemory(secrets: SessionSecrets): void {
  let notice: Notice | null = null;
  let storeError = "";
  const declined = new Set<string>();
  const detail = () => (storeError ? `The system said: ${storeError}` : "");
  const update = () => {
    const held = secrets.inMemory();
    if (held.length === 0) {
      notice?.close();
      return;
    }
    if (notice) {
      notice.element.querySelector(".zorv-store-error")!.textContent = detail();
      return;
    }
    if (held.every((userId) => declined.has(userId))) return;
    notice = showNotice("You will have to sign in again after a restart", [
      "The system's keychain could not be used, so your session is kept in memory only: when Zorv closes, you are signed out on this computer.",
      "You can stay signed in instead. Your access token and the key of your encrypted messages are then stored unprotected on this computer, where anyone who can read your files can read them.",
    ], [
      ["Not now", () => held.forEach((userId) => declined.add(userId))],
      ["Stay signed in, stored unprotected on this computer", () => secrets.keepUnprotected()],
    ], "zorv-store-notice");
    notice.element.querySelector(".zorv-dialog-buttons")!.after(el("p", { class: "zorv-store-error zorv-muted" }, detail()));
    notice.element.addEventListener("close", () => (notice = null));
  };
  secrets.subscribe(update);
  listenNative("zorv://secret-store-unavailable", (error) => {
    storeError = typeof error === "string" ? error : "";
    update();
  });
}

export function renderApp(root: HTMLElement, hooks: AppHooks): AppController {
  document.documentElement.classList.add("zorv-app");
  const secrets = new SessionSecrets({
    storage: localStorage,
    invoke: isDesktopApp() ? (name, args) => invokeNative(name, args) : null,
  });
  watchSecretsInMemory(secrets);
  let chat: ChatView | null = null;
  let startCache: StartCache | null = null;

  const stop = () => {
    chat?.dispose();
    chat = null;
    void startCache?.close();
    startCache = null;
    setPageMediaAuth(null);
    hooks.onAccountStopped();
  };

  const showSignIn = (notice = "") =>
    renderSignIn(root, (entry) => {
      const userId = entry.session.userId as string;
      secrets.keep(userId, entry);
      localStorage.setItem(ACTIVE_ACCOUNT_KEY, userId);
      void start(userId, 0, true);
    }, notice);

  const forgetAccount = (userId: string) => {
    secrets.forget(userId);
    if (localStorage.getItem(ACTIVE_ACCOUNT_KEY) === userId) localStorage.removeItem(ACTIVE_ACCOUNT_KEY);
    localStorage.removeItem("zorv-shell");
    // The SDK's own small entries (its sync filter ids) name the account.
    for (let i = localStorage.length - 1; i >= 0; i -= 1) {
      const key = localStorage.key(i);
      if (key?.startsWith("mxjssdk_") && key.endsWith(`_${userId}`)) localStorage.removeItem(key);
    }
  };

  const showLocked = (userId: string, kind: "unreadable" | "missing", attempt: number) => {
    const retry = async () => {
      await secrets.retry();
      void start(userId, attempt + 1);
    };
    root.replaceChildren(el("div", { class: "zorv-center" }, el("div", { class: "zorv-card", role: "alert" },
      el("h1", {}, "Your session is locked"),
      el("p", {}, lockedText(kind)),
      el("div", { class: "zorv-dialog-buttons" },
        button("Sign out", () => {
          forgetAccount(userId);
          showSignIn();
        }, { class: "zorv-button" }),
        button("Try again", () => void retry(), { class: "zorv-button zorv-primary" })))));
    if (kind === "unreadable" && attempt < UNLOCK_RETRIES && !/Macintosh/.test(navigator.userAgent))
      setTimeout(() => {
        if (root.querySelector(".zorv-card[role=alert]")) void retry();
      }, UNLOCK_RETRY_MS);
  };

  const showStartFailure = (error: unknown) => {
    console.error("The chat client could not start", error);
    root.replaceChildren(el("div", { class: "zorv-center" }, el("div", { class: "zorv-card", role: "alert" },
      el("h1", {}, "Zorv could not start"),
      el("p", {}, `The chat could not be opened: ${(error as Error).message}`),
      button("Try again", () => location.reload(), { class: "zorv-button zorv-primary" }))));
  };

  // `signedIn`: the account was signed in to just now, rather than kept from an earlier run.
  async function start(userId: string, attempt = 0, signedIn = false): Promise<void> {
    await secrets.ready();
    const entry: KeptEntry | undefined = secrets.entry(userId);
    if (!entry && secrets.lapsed(userId)) {
      // Its local store is sealed with a passphrase that went with the run that held it.
      const storeId = secrets.sessions()[userId]?.storeId;
      forgetAccount(userId);
      if (typeof storeId === "string" && storeId)
        for (const name of [...storeDatabases(storeId), startCacheName(storeId)]) indexedDB.deleteDatabase(name);
      return showSignIn(LAPSED_TEXT);
    }
    if (!entry) {
      const kind = secrets.locked(userId);
      if (kind) return showLocked(userId, kind, attempt);
      return showSignIn();
    }
    const info = sessionInfo(entry);
    if (!info) {
      forgetAccount(userId);
      return showSignIn("Your saved session was incomplete. Sign in again.");
    }
    startCache = new StartCache(info.storeId, info.passphrase);
    void nameThePlaceholders(startCache).catch(() => undefined);
    if (!root.querySelector("#zorv-placeholder")) root.replaceChildren(el("div", { class: "zorv-center zorv-muted" }, "Starting…"));
    let started: MatrixClient;
    let crypto: Promise<void>;
    try {
      ({ client: started, crypto } = await startClient(info, { newSession: signedIn }));
    } catch (error) {
      return showStartFailure(error);
    }
    const auth = { accessToken: info.accessToken, homeserver: info.homeserverUrl };
    setPageMediaAuth(auth);
    hooks.onAccountStarted(auth);
    started.on(HttpApiEvent.SessionLoggedOut, () => {
      started.stopClient();
      stop();
      forgetAccount(userId);
      void clearSessionStores(started, info.storeId).catch(() => undefined);
      showSignIn("You were signed out on the server. Sign in again.");
    });
    // The placeholder layout, named from the start cache, stays until the rooms are drawn.
    let view: HTMLElement | null = null;
    let drawn = false;
    let shown = false;
    const show = () => {
      if (shown || !view || chat?.element !== view) return;
      shown = true;
      root.replaceChildren(view);
      hooks.onMainViewShown();
    };
    chat = createChatView(started, {
      signOut: () => void confirmSignOut(started).then((sure) => (sure ? endSession(started, info) : undefined)),
      clearCache: () =>
        void clearCacheInPage(async () => {
          started.stopClient();
          await startCache?.close(true);
        }),
      onDrawn: () => {
        drawn = true;
        show();
        startCache?.follow(() => chat?.shownLayout() ?? { room: false, rows: [] });
      },
      onListDrawn: () => startCache?.listDrawn(),
    });
    view = chat.element;
    if (drawn || !root.querySelector("#zorv-placeholder")) show();
    else setTimeout(show, PLACEHOLDER_LIMIT_MS);
    const thisChat = chat;
    crypto.catch((error: unknown) => {
      if (chat !== thisChat) return;
      started.stopClient();
      stop();
      showStartFailure(error);
    });
  }

  async function confirmSignOut(current: MatrixClient): Promise<boolean> {
    return !inEncryptedRooms(current) || askConfirm("Sign out?", SIGN_OUT_TEXT, "Sign out", { danger: true });
  }

  async function endSession(current: MatrixClient, info: SessionInfo): Promise<void> {
    root.replaceChildren(el("div", { class: "zorv-center zorv-muted" }, "Signing out…"));
    const cache = startCache;
    stop();
    await cache?.close(true);
    await signOut(current, info.storeId);
    forgetAccount(info.userId);
    showSignIn();
  }

  if (hooks.account) void start(hooks.account);
  else showSignIn();

  return {
    restartSync: () => chat?.restartSync(),
  };
}
