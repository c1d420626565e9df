// The page's set-up inside the desktop application: classes, the title bar on Windows, closing to
// the tray, the tray's and webview's language, deep links, the network watcher and links.
import { errorText, invokeNative, isDesktopApp, listenNative, nativeBridge } from "./bridge";
import { mountWindowControls } from "./windowControls";
import { setCloseToTray, setTrayTexts, setWebviewLanguage, titleBar } from "./commands";

export const CLOSE_TO_TRAY_KEY = "zorv-close-to-tray";
const NETWORK_SETTLE_MS = 1_500;

export interface DesktopHooks {
  // Opens a route of the client ("/room/…", "/space/…").
  openRoute(path: string): void;
  // Stops the chat sync and starts it anew.
  restartSync(): void;
}

export function pageLanguage(storage: Pick<Storage, "getItem"> = localStorage): "en" | "de" {
  const kept = storage.getItem("zorv-language");
  if (kept === "en" || kept === "de") return kept;
  for (const language of navigator.languages ?? []) {
    const primary = language.toLowerCase().split("-")[0];
    if (primary === "de" || primary === "en") return primary;
  }
  return "en";
}

const TEXTS = {
  en: { quit: "Quit Zorv", minimize: "Minimize", maximize: "Maximize", restore: "Restore", close: "Close" },
  de: { quit: "Zorv beenden", minimize: "Minimieren", maximize: "Maximieren", restore: "Wiederherstellen", close: "Schließen" },
};

// "zorv://room/<rest>" → "/room/<rest>", "zorv://space/<rest>" → "/space/<rest>"; else nothing.
export function deepLinkRoute(address: unknown): string | null {
  if (typeof address !== "string") return null;
  const match = /^zorv:\/\/(room|space)\/(.+)$/.exec(address);
  return match ? `/${match[1]}/${match[2]}` : null;
}

type WindowCommand = "minimize" | "toggle_maximize" | "close" | "is_maximized";

function windowCommand(command: WindowCommand): Promise<unknown> {
  return invokeNative(`plugin:window|${command}`, {});
}

function windowsTitleBar(language: "en" | "de"): void {
  const t = TEXTS[language];
  document.documentElement.classList.add("zorv-windows");
  const bar = document.createElement("div");
  bar.id = "zorv-titlebar";
  bar.setAttribute("data-zorv-drag-region", "");
  const brand = document.createElement("div");
  brand.className = "zorv-titlebar-brand";
  const logo = document.createElement("img");
  logo.src = "/zorv.svg";
  logo.alt = "";
  brand.append(logo, "Zorv");
  const controls = document.createElement("div");
  controls.className = "zorv-titlebar-controls";
  const button = (id: string, title: string, command: WindowCommand) => {
    const b = document.createElement("button");
    b.id = id;
    b.type = "button";
    b.tabIndex = -1;
    b.title = title;
    b.addEventListener("click", () => void windowCommand(command).catch(() => undefined));
    controls.appendChild(b);
    return b;
  };
  button("zorv-titlebar-minimize", t.minimize, "minimize");
  const maximize = button("zorv-titlebar-maximize", t.maximize, "toggle_maximize");
  button("zorv-titlebar-close", t.close, "close");
  bar.append(brand, controls);
  document.body.prepend(bar);
  const refresh = async () => {
    const maximized = (await windowCommand("is_maximized").catch(() => false)) === true;
    document.documentElement.classList.toggle("zorv-windows-maximized", maximized);
    maximize.title = maximized ? t.restore : t.maximize;
    maximize.dataset.state = maximized ? "restore" : "maximize";
  };
  window.addEventListener("resize", () => void refresh());
  void refresh();
  window.addEventListener("keydown", (event) => {
    if (!event.altKey || event.ctrlKey || event.shiftKey || event.metaKey) return;
    if (event.key === "ArrowLeft") history.back();
    else if (event.key === "ArrowRight") history.forward();
  });
}

async function macTitleBar(): Promise<void> {
  document.documentElement.classList.add("zorv-mac");
  const measured = await titleBar();
  if (measured) {
    const style = document.documentElement.style;
    style.setProperty("--zorv-titlebar-measured", `${Math.max(28, Math.round(measured.middle * 2))}px`);
    style.setProperty("--zorv-titlebar-start", `${Math.round(measured.right + 12)}px`);
  }
  const full = () => document.documentElement.classList.toggle("zorv-mac-fullscreen", window.innerHeight >= screen.height);
  window.addEventListener("resize", full);
  full();
}

// A primary or middle click on a web or mail link: links into the chat open inside the client, the
// rest in the system's browser.
function takeLinks(hooks: DesktopHooks): void {
  const linkOf = (event: MouseEvent) => {
    const target = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!(target instanceof HTMLAnchorElement) || !/^(https?|mailto):/i.test(target.href)) return null;
    return target;
  };
  document.addEventListener("mousedown", (event) => {
    if (event.button === 1 && linkOf(event)) event.preventDefault();
  });
  const handle = (event: MouseEvent) => {
    if (event.button !== 0 && event.button !== 1) return;
    const link = linkOf(event);
    if (!link) return;
    event.preventDefault();
    const url = new URL(link.href);
    if (url.origin === location.origin) {
      if (event.button === 0) hooks.openRoute(url.pathname + url.search + url.hash);
      return;
    }
    invokeNative("plugin:opener|open_url", { url: link.href }).catch((error: unknown) =>
      console.error("Failed to open the link", errorText(error)),
    );
  };
  document.addEventListener("click", handle);
  document.addEventListener("auxclick", handle);
}

export function setupDesktop(hooks: DesktopHooks, storage: Storage = localStorage): void {
  if (!isDesktopApp()) return;
  const html = document.documentElement;
  html.classList.add("zorv-desktop");
  // The main window is frameless: the page draws its minimise, maximise and close controls.
  const bridge = nativeBridge();
  if (bridge) mountWindowControls(bridge);
  const language = pageLanguage(storage);
  const agent = navigator.userAgent;
  if (/Windows/.test(agent)) windowsTitleBar(language);
  else if (/Macintosh/.test(agent)) void macTitleBar();
  void setCloseToTray(storage.getItem(CLOSE_TO_TRAY_KEY) !== "false");
  void setTrayTexts(TEXTS[language].quit);
  void setWebviewLanguage(language);
  listenNative("zorv://open", (address) => {
    const route = deepLinkRoute(address);
    if (route) hooks.openRoute(route);
  });
  // A deep link that started the program arrives as its argument.
  invokeNative("plugin:deep-link|get_current", {})
    .then((links) => {
      const route = Array.isArray(links) ? deepLinkRoute(links[0]) : null;
      if (route) hooks.openRoute(route);
    })
    .catch(() => undefined);
  // A click on a notification: the window comes forward with the room.
  listenNative("zorv://notification", (roomId: unknown) => {
    if (typeof roomId !== "string" || roomId === "") return;
    void invokeNative("plugin:window|set_focus", {}).catch(() => undefined);
    hooks.openRoute(`/room/${encodeURIComponent(roomId)}`);
  });
  let networkTimer: ReturnType<typeof setTimeout> | undefined;
  listenNative("zorv://network", () => {
    clearTimeout(networkTimer);
    networkTimer = setTimeout(() => hooks.restartSync(), NETWORK_SETTLE_MS);
  });
  takeLinks(hooks);
}

// The close-to-tray setting writes its key and tells the native side together.
export function changeCloseToTray(on: boolean, storage: Storage = localStorage): Promise<null> {
  storage.setItem(CLOSE_TO_TRAY_KEY, String(on));
  return setCloseToTray(on);
}
