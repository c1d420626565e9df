// The client's view until the chat client itself lands: sign in, and a main view for the active
// account.
import { ACTIVE_ACCOUNT_KEY, SESSIONS_KEY, readSessions } from "../boot/account";
import { clearCacheInPage } from "../clearCache";

export interface AppHooks {
  account: string | null;
  // The client starts to sync the account.
  onAccountStarted: () => void;
  onMainViewShown: () => void;
}

function randomText(bytes: number): string {
  const data = crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(data, (b) => b.toString(16).padStart(2, "0")).join("");
}

function field(form: HTMLFormElement, label: string, name: string, type = "text", value = ""): void {
  const row = document.createElement("label");
  row.style.cssText = "display:flex;flex-direction:column;gap:4px";
  row.textContent = label;
  const input = document.createElement("input");
  input.name = name;
  input.type = type;
  input.value = value;
  input.required = true;
  row.appendChild(input);
  form.appendChild(row);
}

async function signIn(homeserverUrl: string, user: string, password: string): Promise<string> {
  const { createClient } = await import("matrix-js-sdk");
  const client = createClient({ baseUrl: homeserverUrl });
  const answer = await client.loginRequest({
    type: "m.login.password",
    identifier: { type: "m.id.user", user },
    password,
  });
  const sessions = readSessions(localStorage) ?? {};
  sessions[answer.user_id] = {
    session: {
      userId: answer.user_id,
      deviceId: answer.device_id,
      accessToken: answer.access_token,
      refreshToken: answer.refresh_token,
      homeserverUrl,
    },
    passphrase: randomText(32),
    storeId: randomText(8),
  };
  localStorage.setItem(SESSIONS_KEY, JSON.stringify(sessions));
  localStorage.setItem(ACTIVE_ACCOUNT_KEY, answer.user_id);
  return answer.user_id;
}

function renderSignIn(root: HTMLElement): void {
  const form = document.createElement("form");
  form.id = "zorv-sign-in";
  form.style.cssText = "position:relative;top:15vh;margin:0 auto;width:320px;display:flex;flex-direction:column;gap:12px";
  const title = document.createElement("h1");
  title.textContent = "Sign in to Zorv";
  title.style.fontSize = "22px";
  form.appendChild(title);
  field(form, "Homeserver", "homeserver", "url", "https://matrix.org");
  field(form, "User name", "user");
  field(form, "Password", "password", "password");
  const error = document.createElement("p");
  error.setAttribute("role", "alert");
  const button = document.createElement("button");
  button.type = "submit";
  button.textContent = "Sign in";
  form.append(error, button);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const data = new FormData(form);
    button.disabled = true;
    error.textContent = "";
    signIn(String(data.get("homeserver")), String(data.get("user")), String(data.get("password")))
      .then(() => location.reload())
      .catch((reason: unknown) => {
        error.textContent = `Could not sign in: ${reason instanceof Error ? reason.message : String(reason)}`;
        button.disabled = false;
      });
  });
  root.replaceChildren(form);
}

function renderMainView(root: HTMLElement, account: string): void {
  const view = document.createElement("main");
  view.id = "zorv-main";
  view.style.cssText = "padding:48px 32px";
  const heading = document.createElement("h1");
  heading.textContent = "Zorv";
  const who = document.createElement("p");
  who.textContent = `Signed in as ${account}`;
  const timeline = document.createElement("div");
  timeline.setAttribute("data-zorv-timeline", "");
  const out = document.createElement("button");
  out.type = "button";
  out.textContent = "Sign out";
  out.addEventListener("click", () => {
    const sessions = readSessions(localStorage) ?? {};
    delete sessions[account];
    localStorage.setItem(SESSIONS_KEY, JSON.stringify(sessions));
    localStorage.removeItem(ACTIVE_ACCOUNT_KEY);
    location.reload();
  });
  const clear = document.createElement("button");
  clear.type = "button";
  clear.textContent = "Clear cache";
  clear.addEventListener("click", () => void clearCacheInPage());
  view.append(heading, who, timeline, out, clear);
  root.replaceChildren(view);
}

export function renderApp(root: HTMLElement, hooks: AppHooks): void {
  document.documentElement.style.colorScheme = "dark";
  document.body.style.color = "#eef1f5";
  document.body.style.font = "15px system-ui, sans-serif";
  if (!hooks.account) {
    renderSignIn(root);
    return;
  }
  renderMainView(root, hooks.account);
  hooks.onAccountStarted();
  hooks.onMainViewShown();
}
