// This device's membership of a room's call, kept for as long as the device is in the call and
// no longer. Where the homeserver offers delayed events ("org.matrix.msc4140"), an emptying of
// the membership is scheduled first, with a short delay, and restarted while the device is alive:
// when the program dies, the homeserver empties the membership itself a few seconds later. The
// membership is renewed before its lifetime runs out. Leaving empties it at once. Both keep their
// time while the window is hidden (wakeups.ts). Used on the page's thread only; every request may
// outlive the page (keepalive).
import type { MatrixClient } from "matrix-js-sdk";
import { ANSWER_LIMIT_MS, withinLimit } from "./limitedFetch";
import { CALL_MEMBER_EVENT, memberStateKey } from "./matrixCall";
import { wakeups, type Wakeups } from "./wakeups";

const DELAYED_EVENTS = "org.matrix.msc4140";
const DELAY_PARAMETER = "org.matrix.msc4140.delay";

export interface KeeperTimes {
  // The delayed emptying's delay, and how often it is restarted.
  delayMs: number;
  restartMs: number;
  // The membership's lifetime, and how long before its end it is renewed.
  lifetimeMs: number;
  renewBeforeMs: number;
  // After a failed renewal, the next try.
  retryMs: number;
}

// Other clients empty a dead device's membership after about 8 to 10 s; a restart every 4 s
// keeps one late restart from emptying it.
export function keeperTimes(lifetimeMs: number): KeeperTimes {
  return { delayMs: 10_000, restartMs: 4_000, lifetimeMs, renewBeforeMs: Math.min(lifetimeMs / 4, 5 * 60_000), retryMs: 5_000 };
}

// What the keeper says of a call's membership: written with these times (created is the join).
export type MembershipContent = (times: { created: number; now: number; lifetime: number }) => Record<string, unknown>;

class Refused extends Error {
  constructor(readonly status: number, readonly errcode: string, text: string, readonly body: Record<string, unknown>) {
    super(text);
  }
}

// A request of this account to its homeserver that may outlive the page, within a time limit;
// the answer's JSON, or Refused with the server's word.
async function homeserverRequest(client: MatrixClient, method: string, path: string, body: unknown): Promise<Record<string, unknown>> {
  const work = (async () => {
    const response = await fetch(new URL(path, client.baseUrl), {
      method,
      keepalive: true,
      headers: { Authorization: `Bearer ${client.getAccessToken()}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const answer = ((await response.json().catch(() => null)) ?? {}) as Record<string, unknown>;
    if (response.ok) return answer;
    const said = typeof answer.error === "string" ? answer.error : "";
    throw new Refused(response.status, typeof answer.errcode === "string" ? answer.errcode : "", said, answer);
  })();
  work.catch(() => undefined);
  return withinLimit(work, ANSWER_LIMIT_MS, `the server did not answer within ${ANSWER_LIMIT_MS / 1000} s`);
}

export class CallMembershipKeeper {
  private created = 0;
  private delayId: string | null = null;
  private clock: Wakeups | null = null;
  private joining: Promise<void> | null = null;
  private left = false;

  constructor(private readonly client: MatrixClient, private readonly roomId: string, private readonly content: MembershipContent,
    private readonly times: KeeperTimes) {}

  private path(): string {
    const key = memberStateKey(this.client.getSafeUserId(), this.client.getDeviceId() ?? "");
    return `/_matrix/client/v3/rooms/${encodeURIComponent(this.roomId)}/state/${encodeURIComponent(CALL_MEMBER_EVENT)}/${encodeURIComponent(key)}`;
  }

  private request(method: string, path: string, body: unknown): Promise<Record<string, unknown>> {
    return homeserverRequest(this.client, method, path, body);
  }

  private write(): Promise<Record<string, unknown>> {
    const now = Date.now();
    return this.request("PUT", this.path(), this.content({ created: this.created, now, lifetime: this.times.lifetimeMs }));
  }

  // Schedules the emptying; null where the server has no delayed events (or sent it at once).
  private async scheduleLeave(): Promise<string | null> {
    const at = (delay: number) => this.request("PUT", `${this.path()}?${DELAY_PARAMETER}=${delay}`, {});
    let answer: Record<string, unknown>;
    try {
      answer = await at(this.times.delayMs);
    } catch (error) {
      // The server allows less: its most.
      const most = error instanceof Refused && error.errcode === "M_MAX_DELAY_EXCEEDED" ? error.body.max_delay : null;
      if (typeof most !== "number" || !(most > 0)) throw error;
      answer = await at(most);
    }
    return typeof answer.delay_id === "string" ? answer.delay_id : null;
  }

  // Writes the membership; a refusal rejects with the server's word on it.
  join(): Promise<void> {
    this.joining ??= (async () => {
      if (await this.client.doesServerSupportUnstableFeature(DELAYED_EVENTS).catch(() => false)) {
        try {
          this.delayId = await this.scheduleLeave();
        } catch (error) {
          console.warn("The call's delayed leave could not be scheduled", error);
        }
      }
      try {
        this.created = Date.now();
        await this.write();
      } catch (error) {
        this.left = true;
        void this.endDelayed("cancel");
        throw membershipRefusal(error);
      }
      if (this.left) return;
      if (this.delayId) this.later(this.times.restartMs, () => this.restart());
      this.later(this.times.lifetimeMs - this.times.renewBeforeMs, () => this.renew());
    })();
    return this.joining;
  }

  // The next one is timed from the end of a request, so that requests never overlap.
  private later(ms: number, work: () => Promise<void>): void {
    if (this.left) return;
    this.clock ??= wakeups();
    this.clock.after(ms, () => void work());
  }

  private async restart(): Promise<void> {
    try {
      await this.request("POST", `/_matrix/client/unstable/${DELAYED_EVENTS}/delayed_events/${encodeURIComponent(this.delayId ?? "")}`, { action: "restart" });
    } catch (error) {
      // Gone: the server emptied the membership while we were late. Schedule anew and write it again.
      if (error instanceof Refused && error.status === 404 && !this.left) {
        try {
          this.delayId = await this.scheduleLeave();
          if (!this.left) await this.write();
        } catch (again) {
          console.warn("The call membership could not be written again", again);
        }
      }
    }
    if (this.delayId) this.later(this.times.restartMs, () => this.restart());
  }

  private async renew(): Promise<void> {
    try {
      await this.write();
      this.later(this.times.lifetimeMs - this.times.renewBeforeMs, () => this.renew());
    } catch (error) {
      console.warn("The call membership could not be renewed", error);
      this.later(this.times.retryMs, () => this.renew());
    }
  }

  private async endDelayed(action: "send" | "cancel"): Promise<boolean> {
    const delayId = this.delayId;
    this.delayId = null;
    if (!delayId) return false;
    try {
      await this.request("POST", `/_matrix/client/unstable/${DELAYED_EVENTS}/delayed_events/${encodeURIComponent(delayId)}`, { action });
      return true;
    } catch {
      return false;
    }
  }

  // Empties the membership (once it is written, when it still is being written).
  async leave(): Promise<void> {
    this.left = true;
    this.clock?.close();
    this.clock = null;
    if (this.joining) await this.joining.catch(() => undefined);
    // The delayed emptying sent now empties it; else (none, or gone already) it is emptied here.
    if (await this.endDelayed("send")) return;
    await this.request("PUT", this.path(), {}).catch((error) => console.warn("The call membership could not be ended", error));
  }
}

// The text for a membership the server would not take. Rooms keep call memberships at their
// power levels' state default unless they lower it.
export function membershipRefusal(error: unknown): Error {
  if (!(error instanceof Refused)) return error instanceof Error ? error : new Error(String(error));
  const said = error.message;
  if (error.status === 403)
    return new Error(`this room does not let you take part in its calls; its admins can allow it${said ? ` (the server says: ${said})` : ""}`);
  return new Error(`the server refused the call membership (${error.status}${said ? `: ${said}` : ""})`);
}

// At sign-in and at start: this device's memberships that no call of this page holds are left
// over from a program that ended without emptying them (where the server has no delayed events
// to do it). They are emptied; the rooms whose membership was.
export async function emptyStaleMemberships(client: MatrixClient, inCall: (roomId: string) => boolean): Promise<string[]> {
  const key = memberStateKey(client.getSafeUserId(), client.getDeviceId() ?? "");
  const emptied: string[] = [];
  for (const room of client.getRooms()) {
    if (room.getMyMembership() !== "join") continue;
    const event = room.currentState.getStateEvents(CALL_MEMBER_EVENT, key);
    if (!event || Object.keys(event.getContent()).length === 0 || inCall(room.roomId)) continue;
    const path = `/_matrix/client/v3/rooms/${encodeURIComponent(room.roomId)}/state/${encodeURIComponent(CALL_MEMBER_EVENT)}/${encodeURIComponent(key)}`;
    try {
      await homeserverRequest(client, "PUT", path, {});
      emptied.push(room.roomId);
    } catch (error) {
      console.warn("A call membership left over could not be emptied", error);
    }
  }
  return emptied;
}
