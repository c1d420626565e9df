// The sign-in form: user name, password and homeserver, with texts a person understands when
// something goes wrong.
import type { KeptEntry } from "../session/sessionSecrets";
import { el } from "./dom";
import { offersSso, passwordSignIn, tokenSignIn } from "./session";
import { runSso, ssoRedirectUrl } from "./sso";
import { homeserverAddress, signInFailure } from "./signInErrors";
import { LAST_HOMESERVER_KEY, keepLastHomeserver, lastHomeserver } from "./lastHomeserver";

const DEFAULT_HOMESERVER = "https://matrix.org";

export function renderSignIn(root: HTMLElement, onSignedIn: (entry: KeptEntry) => void, notice = ""): void {
  const field = (label: string, name: string, type: string, value = "", autocomplete = "") => {
    const input = el("input", { name, type, value, required: true, autocomplete, id: `zorv-sign-in-${name}` });
    return { input, row: el("label", { class: "zorv-field", for: input.id }, el("span", {}, label), input) };
  };
  const user = field("User name", "user", "text", "", "username");
  const password = field("Password", "password", "password", "", "current-password");
  const homeserver = field("Homeserver", "homeserver", "text", localStorage.getItem(LAST_HOMESERVER_KEY) ?? DEFAULT_HOMESERVER, "url");
  // The last one signed in to, when only the store kept it, unless the person typed meanwhile.
  if (homeserver.input.value === DEFAULT_HOMESERVER)
    void lastHomeserver().then((kept) => {
      if (kept && homeserver.input.value === DEFAULT_HOMESERVER) homeserver.input.value = kept;
    });
  const error = el("p", { class: "zorv-error", role: "alert", id: "zorv-sign-in-error" }, notice);
  const submit = el("button", { type: "submit", class: "zorv-button zorv-primary zorv-wide" }, "Sign in");
  const sso = el("button", { type: "button", class: "zorv-button zorv-wide", id: "zorv-sign-in-sso" }, "Sign in with single sign-on");
  const form = el("form", { id: "zorv-sign-in", class: "zorv-card", "aria-labelledby": "zorv-sign-in-title", novalidate: true },
    el("img", { src: "/zorv.svg", alt: "", width: 56, height: 56, class: "zorv-card-logo" }),
    el("h1", { id: "zorv-sign-in-title" }, "Sign in to Zorv"),
    user.row, password.row, homeserver.row, error, submit, sso);
  const busy = (on: boolean) => {
    submit.disabled = sso.disabled = on;
  };
  sso.addEventListener("click", () => {
    if (!homeserver.input.value.trim()) {
      error.textContent = "Enter your homeserver.";
      return;
    }
    const address = homeserverAddress(homeserver.input.value);
    busy(true);
    error.textContent = "";
    (async () => {
      if (!(await offersSso(address))) throw new Error("no sso");
      const callback = await runSso(ssoRedirectUrl(address));
      if (callback === null) return null;
      const token = new URL(callback).searchParams.get("loginToken");
      if (!token) throw new Error("no token");
      return tokenSignIn(address, token);
    })().then(
      (entry) => {
        busy(false);
        if (!entry) {
          error.textContent = "Single sign-on was closed before it finished.";
          return;
        }
        void keepLastHomeserver(address).then(() => onSignedIn(entry));
      },
      (reason: unknown) => {
        busy(false);
        const message = (reason as Error)?.message;
        error.textContent =
          message === "no sso"
            ? `The server at ${new URL(address).host} does not offer single sign-on.`
            : message === "no token"
              ? "Single sign-on did not finish: the server sent no sign-in."
              : signInFailure(reason, address).text;
      },
    );
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const name = user.input.value.trim();
    if (!name || !password.input.value || !homeserver.input.value.trim()) {
      error.textContent = "Enter your user name, password and homeserver.";
      return;
    }
    const address = homeserverAddress(homeserver.input.value);
    submit.disabled = true;
    submit.textContent = "Signing in…";
    error.textContent = "";
    passwordSignIn(address, name, password.input.value).then(
      (entry) => void keepLastHomeserver(address).then(() => onSignedIn(entry)),
      (reason: unknown) => {
        error.textContent = signInFailure(reason, address).text;
        submit.disabled = false;
        submit.textContent = "Sign in";
        password.input.select();
      },
    );
  });
  root.replaceChildren(el("div", { class: "zorv-center" }, form));
  user.input.focus();
}
