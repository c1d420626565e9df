// The build's identity and how a page learns of a newer one; the native side's set-up of the page
// (window controls, commands, events, the updater) joins it here.
import { isDesktopApp } from "./native/bridge";
import { showNotice } from "./ui/notice";

export const BUILD_ID: string = __ZORV_BUILD__;
export const NEW_VERSION_TEXT = "A new version of Zorv is available.";

// Inside the desktop application new versions come through the updater; in a browser the page asks
// the server which build it serves.
export async function newerBuildServed(fetcher: typeof fetch = fetch): Promise<boolean> {
  try {
    const response = await fetcher("/version.json", { cache: "no-store" });
    if (!response.ok) return false;
    const record = (await response.json()) as { build?: unknown };
    return typeof record.build === "string" && record.build !== BUILD_ID;
  } catch {
    return false;
  }
}

export async function reportNewerBuild(): Promise<void> {
  if (isDesktopApp() || !(await newerBuildServed())) return;
  showNotice(NEW_VERSION_TEXT, "", [
    { label: "Later", action: (close) => close() },
    { label: "Reload", action: () => location.reload() },
  ]);
}
