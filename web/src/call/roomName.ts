// Native room names: "<widgetId>/call-<n>-<ms>", n counting this page's rooms from 1. The name
// begins with the widget id, so that dropping the widget drops its calls on the native side.
let made = 0;

export function widgetIdOf(search: string = location.search): string {
  return new URLSearchParams(search).get("widgetId") || "frame";
}

export function nextRoomName(widgetId: string, now: number = Date.now()): string {
  made += 1;
  return `${widgetId}/call-${made}-${now}`;
}
