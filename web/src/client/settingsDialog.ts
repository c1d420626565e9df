// Settings inside the desktop program: closing to the tray, global shortcuts, and the programs
// connected to Zorv.
import { isDesktopApp, listenNative } from "../native/bridge";
import { errorText } from "../native/bridge";
import { ipcApps, ipcRevoke, setStartWithSystem, startsWithSystem, type ConnectedApp } from "../native/commands";
import { CLOSE_TO_TRAY_KEY, changeCloseToTray } from "../native/desktopSetup";
import { scopeText } from "../native/pairingDialog";
import { SHORTCUTS_KEY, SHORTCUT_TEXTS, applyShortcuts, captureKey, keptShortcuts } from "../native/shortcuts";
import { button, el } from "./dom";

function shortcutsSection(): HTMLElement {
  const list = el("div", { class: "zorv-settings-list" });
  const draw = async () => {
    const kept = keptShortcuts();
    const notSet = new Set(await applyShortcuts());
    list.replaceChildren(...Object.entries(SHORTCUT_TEXTS).map(([id, text]) => {
      const current = kept[id];
      const pick = button(current ?? "Not set", () => {
        pick.textContent = "Press a key…";
        void captureKey(false).then((key) => {
          if (key) {
            const all = keptShortcuts();
            all[id] = key;
            localStorage.setItem(SHORTCUTS_KEY, JSON.stringify(all));
          }
          void draw();
        });
      }, { class: "zorv-button zorv-small", "data-shortcut": id });
      const clear = current ? button("Clear", () => {
        const all = keptShortcuts();
        delete all[id];
        localStorage.setItem(SHORTCUTS_KEY, JSON.stringify(all));
        void draw();
      }, { class: "zorv-link" }) : null;
      const warn = current && notSet.has(id) ? el("span", { class: "zorv-error" }, "Not set: another program may hold this key") : null;
      return el("div", { class: "zorv-settings-row" }, el("span", { class: "zorv-spacer" }, text), warn, pick, clear);
    }));
  };
  void draw();
  return el("section", {}, el("h3", {}, "Global shortcuts"), list);
}

// The switch shows what the system will do: it is read from the native side, and put back when
// the change fails.
function startWithSystemSwitch(): HTMLElement {
  const box = el("input", { type: "checkbox", disabled: true, "data-zorv-autostart": true });
  void startsWithSystem().then((on) => {
    box.checked = on === true;
    box.disabled = false;
  });
  box.addEventListener("change", () => {
    const on = box.checked;
    box.disabled = true;
    setStartWithSystem(on).then(
      () => undefined,
      (error: unknown) => {
        box.checked = !on;
        alert(`Starting with the system could not be changed: ${errorText(error)}`);
      },
    ).finally(() => (box.disabled = false));
  });
  return el("label", { class: "zorv-check" }, box, "Start Zorv with the system");
}

function appsSection(): { element: HTMLElement; stop: () => void } {
  const list = el("div", { class: "zorv-settings-list" });
  const draw = async () => {
    let apps: ConnectedApp[];
    try {
      apps = await ipcApps();
    } catch (error) {
      list.replaceChildren(el("p", { class: "zorv-error" }, `The connected programs could not be read: ${(error as Error).message}`));
      return;
    }
    if (apps.length === 0) return list.replaceChildren(el("p", { class: "zorv-muted" }, "No programs are connected."));
    list.replaceChildren(...apps.map((app) => el("div", { class: "zorv-settings-row" },
      el("span", { class: "zorv-spacer" }, el("strong", {}, app.name), el("br"),
        el("span", { class: "zorv-muted" }, app.scopes.map(scopeText).join("; ")), el("br"),
        el("span", { class: "zorv-muted" }, `Connected ${app.created.toLocaleDateString()}${app.lastUsed ? `, last used ${app.lastUsed.toLocaleString()}` : ""}`)),
      button("Revoke", () => {
        if (!confirm(`Revoke access for ${app.name}?`)) return;
        ipcRevoke(app.id).then(() => draw(), (error: unknown) => alert((error as Error).message));
      }, { class: "zorv-button zorv-small" }))));
  };
  void draw();
  const stop = listenNative("zorv://ipc-apps", () => void draw());
  return { element: el("section", {}, el("h3", {}, "Connected apps"), list), stop };
}

export function openSettings(): void {
  const closeToTray = el("input", { type: "checkbox", checked: localStorage.getItem(CLOSE_TO_TRAY_KEY) !== "false" });
  closeToTray.addEventListener("change", () => void changeCloseToTray(closeToTray.checked));
  const sections: HTMLElement[] = [];
  let stopApps = () => undefined as unknown;
  if (isDesktopApp()) {
    sections.push(el("section", {}, el("h3", {}, "Window"), el("label", { class: "zorv-check" }, closeToTray, "Closing the window keeps Zorv running in the tray, or minimised where there is no tray"), startWithSystemSwitch()));
    sections.push(shortcutsSection());
    const apps = appsSection();
    stopApps = apps.stop;
    sections.push(apps.element);
  } else {
    sections.push(el("p", { class: "zorv-muted" }, "Desktop settings are available in the Zorv program."));
  }
  const dialog = el("dialog", { class: "zorv-dialog zorv-settings", "aria-label": "Settings" },
    el("h2", { class: "zorv-dialog-title" }, "Settings"), ...sections,
    el("div", { class: "zorv-dialog-buttons" }, button("Close", () => dialog.close(), { class: "zorv-button zorv-primary" })));
  dialog.addEventListener("close", () => {
    stopApps();
    dialog.remove();
  });
  document.body.append(dialog);
  dialog.showModal();
}
