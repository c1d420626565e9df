// Minimise, maximise and close for the frameless main window, drawn into the title-bar strip
// (the strip itself drags the window: the native side answers its data-zorv-drag-region). The
// maximise control turns into a restore control while the window is maximised, however it got so.

interface Control {
  id: string;
  label: string;
  glyph: string;
  command: "plugin:window|minimize" | "plugin:window|toggle_maximize" | "plugin:window|close";
}

export const WINDOW_CONTROLS: readonly Control[] = [
  { id: "zorv-titlebar-minimize", label: "Minimise", glyph: "\u2013", command: "plugin:window|minimize" },
  { id: "zorv-titlebar-maximize", label: "Maximise", glyph: "\u25a1", command: "plugin:window|toggle_maximize" },
  { id: "zorv-titlebar-close", label: "Close", glyph: "\u2715", command: "plugin:window|close" },
];

export const RESTORE_CONTROL = { label: "Restore", glyph: "\u2750" } as const;

// Sent by the native side to the window's page whenever the window's state changes.
export const WINDOW_STATE_EVENT = "zorv://window-state" as const;

function showMaximized(button: HTMLButtonElement, maximized: boolean): void {
  const { label, glyph } = maximized ? RESTORE_CONTROL : WINDOW_CONTROLS[1];
  button.title = label;
  button.setAttribute("aria-label", label);
  button.textContent = glyph;
  button.dataset.state = maximized ? "restore" : "maximize";
}

// The control follows the window's state from the native event; the first answer of the state
// as it was at mounting counts only while no event has come.
function followMaximized(bridge: ZorvNativeBridge, button: HTMLButtonElement): void {
  let heard = false;
  bridge.listen(WINDOW_STATE_EVENT, ({ payload }) => {
    heard = true;
    showMaximized(button, (payload as { maximized?: unknown } | null)?.maximized === true);
  });
  bridge
    .invoke("plugin:window|is_maximized", {})
    .then((maximized) => heard || showMaximized(button, maximized === true))
    .catch(() => undefined);
}

export function mountWindowControls(bridge: ZorvNativeBridge, doc: Document = document): HTMLElement | null {
  const strip = doc.querySelector<HTMLElement>("[data-zorv-drag-region]");
  if (!strip || doc.getElementById("zorv-window-controls")) return null;
  const group = doc.createElement("div");
  group.id = "zorv-window-controls";
  Object.assign(group.style, { position: "absolute", top: "0", right: "0", height: "100%", display: "flex" });
  for (const control of WINDOW_CONTROLS) {
    const button = doc.createElement("button");
    button.id = control.id;
    button.type = "button";
    button.title = control.label;
    button.setAttribute("aria-label", control.label);
    button.textContent = control.glyph;
    Object.assign(button.style, {
      width: "46px",
      height: "100%",
      border: "0",
      padding: "0",
      background: "transparent",
      color: "var(--splash-muted, #a3abb8)",
      font: "14px system-ui, sans-serif",
      cursor: "default",
    });
    const hover = control.id === "zorv-titlebar-close" ? "#c42b1c" : "rgba(255, 255, 255, 0.1)";
    button.addEventListener("mouseenter", () => (button.style.background = hover));
    button.addEventListener("mouseleave", () => (button.style.background = "transparent"));
    button.addEventListener("click", () => {
      bridge.invoke(control.command, {}).catch((error: unknown) => console.warn(control.command, error));
    });
    if (control.id === "zorv-titlebar-maximize") followMaximized(bridge, button);
    group.append(button);
  }
  strip.append(group);
  return group;
}
