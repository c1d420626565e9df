// Single sign-on through the identity provider in a window of its own ("oidc-login", 600 by 700,
// centred on ours). The provider returns to "/oidc/callback" on our origin, which hands its address
// to this page and closes itself.
export const CALLBACK_PATH = "/oidc/callback";
const WATCH_CLOSED_MS = 500;
// How long a window seen closed still has for its message: the callback page posts its address
// and then closes, but on a busy machine the opener can see the window closed before the message
// arrives, the two coming by different roads.
export const CLOSED_GRACE_MS = 2_000;

// Run by the page at "/oidc/callback": true when it handed its address over.
export function answerSsoCallback(): boolean {
  if (location.pathname !== CALLBACK_PATH) return false;
  try {
    if (!window.opener || window.opener.location.origin !== location.origin) return false;
  } catch {
    return false;
  }
  window.opener.postMessage({ type: "oidc-callback", callbackUrl: location.href }, location.origin);
  window.close();
  return true;
}

// Opens the provider and resolves with the address the provider returned to, or null when the
// person closed the window first.
export function runSso(providerUrl: string): Promise<string | null> {
  const width = 600;
  const height = 700;
  const left = Math.round(window.screenX + (window.outerWidth - width) / 2);
  const top = Math.round(window.screenY + (window.outerHeight - height) / 2);
  const popup = window.open(providerUrl, "oidc-login", `width=${width},height=${height},left=${left},top=${top}`);
  if (!popup) return Promise.resolve(null);
  return new Promise((resolve) => {
    const done = (value: string | null) => {
      window.removeEventListener("message", onMessage);
      clearInterval(watch);
      resolve(value);
    };
    const onMessage = (event: MessageEvent) => {
      const data = event.data as { type?: unknown; callbackUrl?: unknown } | null;
      if (event.origin !== location.origin || data?.type !== "oidc-callback" || typeof data.callbackUrl !== "string") return;
      done(data.callbackUrl);
    };
    window.addEventListener("message", onMessage);
    let closedFor = 0;
    const watch = setInterval(() => {
      if (!popup.closed) return;
      if (closedFor >= CLOSED_GRACE_MS) done(null);
      closedFor += WATCH_CLOSED_MS;
    }, WATCH_CLOSED_MS);
  });
}

export function ssoRedirectUrl(homeserver: string): string {
  return `${homeserver}/_matrix/client/v3/login/sso/redirect?redirectUrl=${encodeURIComponent(location.origin + CALLBACK_PATH)}`;
}
