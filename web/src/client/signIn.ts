// The sign-in form: user name, password and homeserver, with texts a person understands when
// something goes wrong.
import type { KeptEntry } from "../session/sessionSecrets";
import { el } from "./dom";
import { passwordSignIn } from "./session";
import { homeserverAddress, signInFailure } from "./signInErrors";

export const LAST_HOMESERVER_KEY = "zorv-last-homeserver";

export function renderSignIn(root: HTMLElement, onSignedIn: (entry: KeptEntry) => void, notice = ""): void {
  const field = (label: string, name: string, type: string, value = "", autocomplete = "") => {
    const input = el("input", { name, type, value, required: true, autocomplete, id: `zorv-sign-in-${name}` });
    return { input, row: el("label", { class: "zorv-field", for: input.id }, el("span", {}, label), input) };
  };
  const user = field("User name", "user", "text", "", "username");
  const password = field("Password", "password", "password", "", "current-password");
  const homeserver = field("Homeserver", "homeserver", "text", localStorage.getItem(LAST_HOMESERVER_KEY) ?? "https://matrix.org", "url");
  const error = el("p", { class: "zorv-error", role: "alert", id: "zorv-sign-in-error" }, notice);
  const submit = el("button", { type: "submit", class: "zorv-button zorv-primary zorv-wide" }, "Sign in");
  const form = el("form", { id: "zorv-sign-in", class: "zorv-card", "aria-labelledby": "zorv-sign-in-title", novalidate: true },
    el("img", { src: "/zorv.svg", alt: "", width: 56, height: 56, class: "zorv-card-logo" }),
    el("h1", { id: "zorv-sign-in-title" }, "Sign in to Zorv"),
    user.row, password.row, homeserver.row, error, submit);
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
      (entry) => {
        localStorage.setItem(LAST_HOMESERVER_KEY, address);
        onSignedIn(entry);
      },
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
