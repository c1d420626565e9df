// How far the start has come; the page's fourth inline script shows it when a start takes long.
export type Stage = "cache" | "module" | "download" | "compile" | "sdk" | "app";

export function setStage(stage: Stage, target: Pick<Window, "__zorvStage"> = window): void {
  target.__zorvStage = stage;
}
