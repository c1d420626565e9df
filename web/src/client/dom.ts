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
