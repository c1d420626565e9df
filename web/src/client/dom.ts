// A small helper for building elements.
type Child = Node | string | null | undefined | false;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<Record<string, string | number | boolean>> & { class?: string } = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === false) continue;
    if (key === "class") node.className = String(value);
    else if (key in node && typeof value !== "string") (node as unknown as Record<string, unknown>)[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

export function button(label: string, action: (event: MouseEvent) => void, props: Record<string, string | boolean> = {}): HTMLButtonElement {
  const b = el("button", { type: "button", ...props }, label);
  b.addEventListener("click", action);
  return b;
}

// The first letter of a name, for a plain avatar disc.
export function avatar(name: string, seed: string, size = 36): HTMLElement {
  let hash = 0;
  for (const c of seed) hash = (hash * 31 + c.charCodeAt(0)) | 0;
  const hue = Math.abs(hash) % 360;
  const letter = (name.replace(/^[@#!]/, "")[0] ?? "?").toUpperCase();
  const disc = el("span", { class: "zorv-avatar", "aria-hidden": "true" }, letter);
  disc.style.cssText = `width:${size}px;height:${size}px;background:hsl(${hue} 45% 38%);font-size:${Math.round(size * 0.45)}px`;
  return disc;
}

// Small line icons, drawn here so that they do not depend on the system's emoji font.
const ICONS: Record<string, string> = {
  lock: "M7 11V8a5 5 0 0 1 10 0v3M5 11h14v10H5z",
  unlock: "M7 11V8a5 5 0 0 1 9.9-1M5 11h14v10H5z",
  phone: "M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2z",
  file: "M6 2h8l5 5v15H6zM14 2v5h5",
  micOff: "M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0zM5 11a7 7 0 0 0 14 0M12 18v3M3 3l18 18",
};

export function icon(name: keyof typeof ICONS & string, size = 16): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "zorv-icon");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", ICONS[name]);
  svg.append(path);
  return svg;
}
