// Images and files of messages. Plain media load through the media addresses (the service worker
// or the program's media proxy adds the token); encrypted attachments are fetched, checked and
// decrypted in the page.
import { download, mediaGeneration, onMediaGeneration, parseMxc, thumbnail } from "../mediaUrl";
import { isDesktopApp } from "../native/bridge";
import { revealSaved, saveFile } from "../native/commands";
import { showNotice } from "../ui/notice";
import { el, icon } from "./dom";

export interface EncryptedFile {
  url: string;
  key: { k: string; alg?: string; kty?: string; key_ops?: string[]; ext?: boolean };
  iv: string;
  hashes: { sha256: string };
  v?: string;
}

const b64 = (bytes: ArrayBuffer | Uint8Array) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/=+$/, "");
const unb64 = (text: string) => Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(text.length / 4) * 4, "=")), (c) => c.charCodeAt(0));

// AES-256-CTR with a random key and IV (its last 8 bytes zero) and a SHA-256 of the ciphertext.
export async function encryptAttachment(plain: ArrayBuffer): Promise<{ data: ArrayBuffer; file: Omit<EncryptedFile, "url"> }> {
  const iv = new Uint8Array(16);
  crypto.getRandomValues(iv.subarray(0, 8));
  const key = await crypto.subtle.generateKey({ name: "AES-CTR", length: 256 }, true, ["encrypt", "decrypt"]);
  const data = await crypto.subtle.encrypt({ name: "AES-CTR", counter: iv, length: 64 }, key, plain);
  const jwk = await crypto.subtle.exportKey("jwk", key);
  const hash = await crypto.subtle.digest("SHA-256", data);
  return {
    data,
    file: {
      key: { alg: "A256CTR", ext: true, k: jwk.k!, key_ops: ["encrypt", "decrypt"], kty: "oct" },
      iv: b64(iv),
      hashes: { sha256: b64(hash) },
      v: "v2",
    },
  };
}

export async function decryptAttachment(data: ArrayBuffer, file: EncryptedFile): Promise<ArrayBuffer> {
  const hash = b64(await crypto.subtle.digest("SHA-256", data));
  if (hash !== file.hashes?.sha256?.replace(/=+$/, "")) throw new Error("the file does not match its hash");
  const key = await crypto.subtle.importKey("jwk", { kty: "oct", k: file.key.k, alg: "A256CTR", ext: true }, { name: "AES-CTR" }, false, ["decrypt"]);
  return crypto.subtle.decrypt({ name: "AES-CTR", counter: unb64(file.iv), length: 64 }, key, data);
}

const withGeneration = (url: string) => {
  const g = mediaGeneration();
  return g === 0 ? url : `${url}${url.includes("?") ? "&" : "?"}g=${g}`;
};

// The active account, for encrypted attachments: the page fetches those itself with the token
// (authenticated media) instead of waiting for a service worker to take over.
let pageAuth: ZorvMediaAuth | null = null;
export function setPageMediaAuth(auth: ZorvMediaAuth | null): void {
  pageAuth = auth;
}

function fetchMedia(mxc: string): Promise<Response> {
  const parsed = parseMxc(mxc);
  if (!parsed) throw new Error("not a media address");
  if (pageAuth) {
    const base = pageAuth.homeserver.replace(/\/+$/, "");
    return fetch(`${base}/_matrix/client/v1/media/download/${parsed.server}/${encodeURIComponent(parsed.id)}`, {
      headers: { Authorization: `Bearer ${pageAuth.accessToken}` },
    });
  }
  return fetch(withGeneration(download(mxc)!));
}

// Decrypted files by their address, so that a redrawn timeline does not fetch and decrypt again.
const decrypted = new Map<string, Promise<string>>();

function decryptedUrl(file: EncryptedFile, mimetype: string): Promise<string> {
  let url = decrypted.get(file.url);
  if (!url) {
    url = fetchAndDecrypt(file, mimetype);
    url.catch(() => decrypted.delete(file.url));
    decrypted.set(file.url, url);
  }
  return url;
}

async function fetchAndDecrypt(file: EncryptedFile, mimetype: string): Promise<string> {
  const response = await fetchMedia(file.url);
  if (!response.ok) throw new Error(`the server answered ${response.status}`);
  const plain = await decryptAttachment(await response.arrayBuffer(), file);
  return URL.createObjectURL(new Blob([plain], { type: mimetype }));
}

export function imageElement(content: Record<string, unknown>): HTMLElement {
  const info = (content.info ?? {}) as { w?: number; h?: number; mimetype?: string };
  const img = el("img", { class: "zorv-image", alt: String(content.body ?? "image"), loading: "lazy" });
  const w = Number(info.w) || 320;
  const h = Number(info.h) || 240;
  const scale = Math.min(1, 320 / w, 240 / h);
  img.width = Math.round(w * scale);
  img.height = Math.round(h * scale);
  const file = content.file as EncryptedFile | undefined;
  const load = () => {
    if (file) {
      decryptedUrl(file, info.mimetype ?? "image/png").then(
        (url) => (img.src = url),
        () => img.classList.add("zorv-broken"),
      );
    } else if (typeof content.url === "string") {
      const address = thumbnail(content.url, 640, false) ?? "";
      if (address) img.src = withGeneration(address);
    }
  };
  load();
  // Another service worker took over: load plain media again through it.
  const stop = onMediaGeneration(() => {
    if (!img.isConnected) return stop();
    img.classList.remove("zorv-broken");
    load();
  });
  img.addEventListener("error", () => img.classList.add("zorv-broken"));
  return img;
}

async function fileBytes(content: Record<string, unknown>): Promise<Uint8Array> {
  const file = content.file as EncryptedFile | undefined;
  if (file) {
    const response = await fetchMedia(file.url);
    if (!response.ok) throw new Error(`the server answered ${response.status}`);
    return new Uint8Array(await decryptAttachment(await response.arrayBuffer(), file));
  }
  const response = await fetchMedia(String(content.url ?? ""));
  if (!response.ok) throw new Error(`the server answered ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

// Inside the program a file is saved through its save dialog, then can be shown in its folder.
async function saveThroughProgram(name: string, content: Record<string, unknown>): Promise<void> {
  try {
    const saved = await saveFile(name, await fileBytes(content));
    if (saved === null) return;
    showNotice(`Saved ${saved}`, "", [
      { label: "OK", action: (close) => close() },
      { label: "Show in folder", action: (close) => { close(); revealSaved().catch((error: unknown) => showNotice((error as Error).message, "", [{ label: "OK", action: (c) => c() }])); } },
    ]);
  } catch {
    showNotice(`Could not save ${name}`, "", [{ label: "OK", action: (close) => close() }]);
  }
}

export function fileElement(content: Record<string, unknown>): HTMLElement {
  const name = String(content.body ?? "file");
  const file = content.file as EncryptedFile | undefined;
  const link = el("a", { class: "zorv-file", href: "#", download: name }, icon("file", 15), ` ${name}`);
  if (isDesktopApp()) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      event.stopPropagation();
      void saveThroughProgram(name, content);
    });
    return link;
  }
  const plain = typeof content.url === "string" ? download(content.url) : null;
  if (plain && !file) link.href = plain;
  else if (file)
    link.addEventListener("click", (event) => {
      if (link.dataset.ready) return;
      event.preventDefault();
      decryptedUrl(file, String((content.info as { mimetype?: string })?.mimetype ?? "application/octet-stream")).then((url) => {
        link.href = url;
        link.dataset.ready = "1";
        link.click();
      });
    });
  return link;
}
