// The call page, shown in a frame of the main page (or in a window of its own). It answers its
// service worker's "userinfo" asks through the main page, which holds the active account, and
// runs the call of the room its host names on the program's call engine.
import { answerUserinfo } from "../boot/serviceWorker";
import { reloadOnClearCache } from "../clearCache";
import { el } from "../client/dom";
import { startCall } from "./callView";
import { findHost } from "./host";
import { callInvoke } from "./native";
import { nextRoomName, widgetIdOf } from "./roomName";
import { readCallSettings } from "./settings";
import "../client/chat.css";
import "./call.css";

function parentMediaAuth(): ZorvMediaAuth | null {
  try {
    return window.parent !== window ? (window.parent.zorvMediaAuth?.() ?? null) : null;
  } catch {
    return null;
  }
}

// Asked once per page.
async function engineAvailable(): Promise<boolean> {
  try {
    return (await callInvoke("call_available", {})) === true;
  } catch {
    return false;
  }
}

answerUserinfo(navigator.serviceWorker, location.origin, parentMediaAuth);
reloadOnClearCache();
document.documentElement.classList.add("zorv-app", "zorv-call-page");

const page = document.getElementById("call");
if (page) {
  page.replaceChildren();
  const widgetId = widgetIdOf();
  const host = findHost(widgetId);
  void engineAvailable().then((available) => {
    if (!host) return page.replaceChildren(el("p", { class: "zorv-center zorv-muted" }, "This call belongs to a room of the chat."));
    // No browser call client is built in: without the engine there is no call.
    if (!available || !readCallSettings().nativeCalls)
      return page.replaceChildren(el("p", { class: "zorv-center zorv-muted" }, "Calls need the Zorv desktop app."));
    const call = startCall(page, host, nextRoomName(widgetId));
    // The page going away ends the call.
    window.addEventListener("pagehide", () => void call.leave(), { once: true });
  });
}
