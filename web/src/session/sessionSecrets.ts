// The kept accounts of the page. Inside the desktop application each account's secrets (tokens and
// the passphrase of its local store) live in the system's credential store; localStorage keeps a
// marked entry without them, marked "keychain" once the store has said it holds them. When that
// store cannot be used the secrets stay in this page's memory only, the entry marked "memory":
// after a restart the account signs in again, unless its person chose to keep it whole in
// localStorage, unprotected ("unprotected"). Outside the desktop application entries stay whole.
import type { CommandArgs } from "../native/contract";

export const SESSIONS_KEY = "mx_session_v3";
const OLD_KEYS = ["mx_session", "mx_session_v2"];
const LOG = "[SessionSecrets]";

export const UNREADABLE_TEXT =
  "Your saved session could not be unlocked: the system's keychain did not answer or refused. Unlock it and try again. Nothing was deleted.";
export const LAPSED_TEXT =
  "You were signed out when Zorv closed: the system's keychain could not be used, so your session was kept in memory only. Sign in again.";
export const MISSING_TEXT =
  "The system's keychain no longer has the secrets of your saved session. Nothing was deleted; if trying again does not help, sign out and sign in again with your recovery key.";

export interface KeptSession {
  userId?: string;
  accessToken?: string;
  refreshToken?: string;
  [key: string]: unknown;
}

export interface KeptEntry {
  session: KeptSession;
  passphrase?: string;
  storeId?: string;
  // Where the secrets are: the system's store, this run's memory, or (chosen) the entry itself.
  secrets?: "keychain" | "memory" | "unprotected";
  [key: string]: unknown;
}

export interface SessionSecret {
  accessToken: string;
  refreshToken: string | null;
  passphrase: string;
}

// The commands of the credential store and of the localStorage rewrite.
type StoreCommand = "session_secret_get" | "session_secret_set" | "session_secret_delete" | "local_storage_rewrite";
export type Invoke = <K extends StoreCommand>(name: K, args: CommandArgs<K>) => Promise<unknown>;

export interface SessionSecretsOptions {
  storage: Storage;
  // Null outside the desktop application: nothing is moved and no command is invoked.
  invoke: Invoke | null;
  log?: Pick<Console, "info" | "warn" | "error">;
}

// The stored text: exactly these keys in this order.
export function secretText(secret: SessionSecret): string {
  return JSON.stringify({ accessToken: secret.accessToken, refreshToken: secret.refreshToken, passphrase: secret.passphrase });
}

export function parseSecret(text: unknown): SessionSecret | null {
  if (typeof text !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.accessToken !== "string" || typeof v.passphrase !== "string") return null;
  return { accessToken: v.accessToken, refreshToken: typeof v.refreshToken === "string" ? v.refreshToken : null, passphrase: v.passphrase };
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function secretOf(entry: KeptEntry): SessionSecret | null {
  const token = entry.session?.accessToken;
  if (typeof token !== "string" || token === "" || typeof entry.passphrase !== "string") return null;
  const refresh = entry.session.refreshToken;
  return { accessToken: token, refreshToken: typeof refresh === "string" ? refresh : null, passphrase: entry.passphrase };
}

function marked(entry: KeptEntry, where: "keychain" | "memory" = "keychain"): KeptEntry {
  const { passphrase: _p, ...rest } = entry;
  const { refreshToken: _r, ...session } = entry.session;
  return { ...rest, session: { ...session, accessToken: "" }, secrets: where };
}

// Marked entries hold no secrets; whole ones (unmarked or chosen unprotected) do.
const isMarked = (entry: KeptEntry) => entry.secrets === "keychain" || entry.secrets === "memory";

function completed(entry: KeptEntry, secret: SessionSecret): KeptEntry {
  const { secrets: _s, ...rest } = entry;
  const session: KeptSession = { ...entry.session, accessToken: secret.accessToken };
  if (secret.refreshToken !== null) session.refreshToken = secret.refreshToken;
  else delete session.refreshToken;
  return { ...rest, session, passphrase: secret.passphrase };
}

export class SessionSecrets {
  private readonly storage: Storage;
  private readonly invoke: Invoke | null;
  private readonly log: Pick<Console, "info" | "warn" | "error">;
  private readonly secrets = new Map<string, SessionSecret>();
  private readonly unreadable = new Set<string>();
  private readonly missing = new Set<string>();
  private usable: boolean | null;
  private queue: Promise<void> = Promise.resolve();
  private opened: Promise<void> | null = null;
  private warnedGiveUp = false;
  private readonly kept = new Map<string, number>();
  // Accounts kept while their store write has not been answered (a keyring prompt may wait).
  private readonly storing = new Set<string>();
  private readonly listeners = new Set<() => void>();

  constructor(options: SessionSecretsOptions) {
    this.storage = options.storage;
    this.invoke = options.invoke;
    this.log = options.log ?? console;
    this.usable = options.invoke ? null : false;
  }

  // The kept entries as localStorage holds them; older keys go.
  sessions(): Record<string, KeptEntry> {
    for (const key of OLD_KEYS) this.storage.removeItem(key);
    const text = this.storage.getItem(SESSIONS_KEY);
    if (text === null) return {};
    try {
      const value: unknown = JSON.parse(text);
      return isObject(value) ? (value as Record<string, KeptEntry>) : {};
    } catch {
      this.log.error(`${LOG} The kept sessions are unreadable`);
      return {};
    }
  }

  // No accounts left: the key goes too, so that the next start draws no signed-in placeholder.
  private write(sessions: Record<string, KeptEntry>): void {
    if (Object.keys(sessions).length === 0) this.storage.removeItem(SESSIONS_KEY);
    else this.storage.setItem(SESSIONS_KEY, JSON.stringify(sessions));
    for (const listener of this.listeners) listener();
  }

  private writeEntry(userId: string, entry: KeptEntry | null): void {
    const sessions = this.sessions();
    if (entry) sessions[userId] = entry;
    else delete sessions[userId];
    this.write(sessions);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  ready(): Promise<void> {
    this.opened ??= this.open();
    return this.opened;
  }

  // Whole entries leave localStorage: into the system's store, or, once that failed, into memory
  // (a whole entry its person chose to keep unprotected stays). Either way the old values are
  // then rewritten out of the database's files.
  private async open(): Promise<void> {
    let moved = 0;
    for (const [userId, entry] of Object.entries(this.sessions())) {
      if (!isObject(entry) || !isObject(entry.session)) continue;
      if (entry.secrets === "keychain") await this.read(userId);
      else if (isMarked(entry) || !secretOf(entry) || !this.invoke) continue;
      else if (this.usable !== false) {
        if ((await this.move(userId, entry)) || this.holdsInMemory(userId)) moved += 1;
      } else if (entry.secrets !== "unprotected") {
        this.holdInMemory(userId, entry);
        moved += 1;
      }
    }
    if (moved > 0) await this.rewriteFiles();
  }

  private async read(userId: string): Promise<void> {
    if (!this.invoke) return;
    let answer: unknown;
    try {
      answer = await this.invoke("session_secret_get", { userId });
    } catch {
      this.usable = false;
      this.unreadable.add(userId);
      this.log.warn(`${LOG} The secrets of ${userId} could not be read from the system's store`);
      return;
    }
    this.usable = true;
    this.unreadable.delete(userId);
    const secret = parseSecret(answer);
    if (secret) {
      this.secrets.set(userId, secret);
      this.missing.delete(userId);
    } else {
      this.missing.add(userId);
      this.log.warn(`${LOG} The system's store has no secrets for ${userId}`);
    }
  }

  private async move(userId: string, entry: KeptEntry): Promise<boolean> {
    const secret = secretOf(entry)!;
    const text = secretText(secret);
    const before = JSON.stringify(entry);
    try {
      await this.invoke!("session_secret_set", { userId, secret: text });
      const back = await this.invoke!("session_secret_get", { userId });
      if (back !== text) throw new Error("What was read back differs");
    } catch (error) {
      this.giveUp(error, userId);
      return false;
    }
    this.usable = true;
    const now = this.sessions()[userId];
    if (!now || JSON.stringify(now) !== before) return false;
    this.secrets.set(userId, secret);
    this.writeEntry(userId, marked(entry));
    this.log.info(`${LOG} The secrets of ${userId} were moved to the system's store`);
    return true;
  }

  // The store failed for `userId`: its secrets stay in memory, never on disk unasked.
  private giveUp(error: unknown, userId: string): void {
    if (!this.warnedGiveUp) {
      this.warnedGiveUp = true;
      this.log.warn(`${LOG} The system's store of secrets cannot be used, the sessions are kept in memory for this run`, error);
    }
    this.usable = false;
    const entry = this.sessions()[userId];
    if (isObject(entry) && isObject(entry.session) && entry.secrets !== "unprotected") this.holdInMemory(userId, entry);
  }

  // A whole entry's secrets, or a marked one's from memory, kept in memory only; the entry marked.
  private holdInMemory(userId: string, entry: KeptEntry): void {
    const secret = secretOf(entry) ?? this.secrets.get(userId);
    if (!secret) return;
    this.secrets.set(userId, secret);
    this.writeEntry(userId, marked(entry, "memory"));
  }

  private holdsInMemory(userId: string): boolean {
    return this.sessions()[userId]?.secrets === "memory" && this.secrets.has(userId) && !this.storing.has(userId);
  }

  private enqueue(operation: () => Promise<void>): void {
    this.queue = this.queue.then(operation, operation).catch(() => undefined);
  }

  settled(): Promise<void> {
    return this.queue;
  }

  // Sign-in or a token refresh.
  keep(userId: string, entry: KeptEntry): void {
    const secret = secretOf(entry);
    if (!secret || !this.invoke) {
      this.writeEntry(userId, entry);
      return;
    }
    if (this.usable === false) {
      // A store write still queued for the account is outdated by this.
      this.kept.set(userId, (this.kept.get(userId) ?? 0) + 1);
      this.storing.delete(userId);
      if (this.sessions()[userId]?.secrets === "unprotected") this.writeEntry(userId, { ...entry, secrets: "unprotected" });
      else this.holdInMemory(userId, entry);
      return;
    }
    this.secrets.set(userId, secret);
    this.unreadable.delete(userId);
    this.missing.delete(userId);
    // The entry says "keychain" only once the store has the secrets: a run that ends before the
    // store answers leaves an account whose secrets went with it, which the next start tells so.
    this.storing.add(userId);
    this.writeEntry(userId, marked(entry, "memory"));
    const generation = (this.kept.get(userId) ?? 0) + 1;
    this.kept.set(userId, generation);
    const invoke = this.invoke;
    this.enqueue(async () => {
      if (this.kept.get(userId) !== generation) return;
      try {
        await invoke("session_secret_set", { userId, secret: secretText(secret) });
        this.usable = true;
        if (this.kept.get(userId) !== generation) return;
        this.storing.delete(userId);
        const now = this.sessions()[userId];
        if (isObject(now) && now.secrets === "memory") this.writeEntry(userId, { ...now, secrets: "keychain" });
      } catch (error) {
        // A newer keep or a sign-out of the account decides its entry itself.
        if (this.kept.get(userId) !== generation) {
          this.usable = false;
          return;
        }
        this.storing.delete(userId);
        this.giveUp(error, userId);
      }
    });
  }

  // Sign-out. An entry that was kept whole leaves old values in the database's files: they are
  // rewritten out of them too.
  forget(userId: string): void {
    const before = this.sessions()[userId];
    const whole = isObject(before) && isObject(before.session) && !isMarked(before) && secretOf(before) !== null;
    this.writeEntry(userId, null);
    this.secrets.delete(userId);
    this.unreadable.delete(userId);
    this.missing.delete(userId);
    this.storing.delete(userId);
    this.kept.set(userId, (this.kept.get(userId) ?? 0) + 1);
    const invoke = this.invoke;
    if (!invoke) return;
    this.enqueue(async () => {
      try {
        await invoke("session_secret_delete", { userId });
      } catch {
        this.log.warn(`${LOG} The secrets could not be deleted from the system's store`);
      }
      if (whole) await this.rewriteFiles();
    });
  }

  private async rewriteFiles(): Promise<void> {
    try {
      await this.invoke!("local_storage_rewrite", {});
    } catch {
      this.log.warn(`${LOG} What localStorage kept of the secrets stays in its files for now`);
    }
  }

  // The accounts whose secrets this run holds in memory only: signed out when the page ends.
  inMemory(): string[] {
    return Object.keys(this.sessions()).filter((userId) => this.holdsInMemory(userId));
  }

  // An account whose secrets only an earlier run held, in memory: it signs in again.
  lapsed(userId: string): boolean {
    return this.sessions()[userId]?.secrets === "memory" && !this.secrets.has(userId);
  }

  // Its person's choice: the accounts held in memory are kept whole in localStorage, unprotected,
  // so that they stay signed in after a restart.
  keepUnprotected(): void {
    for (const userId of this.inMemory()) {
      const entry = this.sessions()[userId];
      this.writeEntry(userId, { ...completed(entry, this.secrets.get(userId)!), secrets: "unprotected" });
      this.log.warn(`${LOG} The secrets of ${userId} are kept unprotected in localStorage, as chosen`);
    }
  }

  async retry(): Promise<void> {
    await this.ready();
    const sessions = this.sessions();
    for (const userId of new Set([...this.unreadable, ...this.missing])) {
      const entry = sessions[userId];
      if (!isObject(entry) || entry.secrets !== "keychain") {
        this.unreadable.delete(userId);
        this.missing.delete(userId);
        continue;
      }
      await this.read(userId);
    }
  }

  locked(userId: string): "unreadable" | "missing" | undefined {
    const entry = this.sessions()[userId];
    if (!isObject(entry) || entry.secrets !== "keychain" || this.secrets.has(userId)) return undefined;
    if (this.unreadable.has(userId)) return "unreadable";
    if (this.missing.has(userId)) return "missing";
    return this.usable === false || !this.invoke ? "unreadable" : "missing";
  }

  // The kept entry ready for use; a marked entry without its secrets in memory yields nothing.
  entry(userId: string): KeptEntry | undefined {
    const entry = this.sessions()[userId];
    if (!isObject(entry) || !isObject(entry.session)) return undefined;
    if (!isMarked(entry)) return entry;
    const secret = this.secrets.get(userId);
    return secret ? completed(entry, secret) : undefined;
  }
}

export function lockedText(kind: "unreadable" | "missing"): string {
  return kind === "unreadable" ? UNREADABLE_TEXT : MISSING_TEXT;
}
