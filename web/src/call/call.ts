// The call page, shown in a frame of the main page. It answers its service worker's "userinfo"
// asks through the main page, which holds the active account.
import { answerUserinfo } from "../boot/serviceWorker";
import { reloadOnClearCache } from "../clearCache";

function parentMediaAuth(): ZorvMediaAuth | null {
  try {
    return window.parent !== window ? (window.parent.zorvMediaAuth?.() ?? null) : null;
  } catch {
    return null;
  }
}

answerUserinfo(navigator.serviceWorker, location.origin, parentMediaAuth);
reloadOnClearCache();
const page = document.getElementById("call");
if (page) page.textContent = "";
