// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { LAZY_FAILED_TEXT, LAZY_FAILED_TITLE, showLoadFailure } from "../../src/boot/lazy";

describe("the notice of a part that could not be loaded", () => {
  it("says so, hides on Later and reloads on Reload", () => {
    const reload = vi.fn();
    const notice = showLoadFailure(reload);
    expect(LAZY_FAILED_TITLE).toBe("This part of Zorv could not be loaded.");
    expect(LAZY_FAILED_TEXT).toBe("Reload to get the current version.");
    expect(notice.querySelector("strong")?.textContent).toBe(LAZY_FAILED_TITLE);
    expect(notice.querySelector("p")?.textContent).toBe(LAZY_FAILED_TEXT);
    const [later, again] = [...notice.querySelectorAll("button")];
    expect([later.textContent, again.textContent]).toEqual(["Later", "Reload"]);
    again.click();
    expect(reload).toHaveBeenCalledTimes(1);
    later.click();
    expect(document.body.contains(notice)).toBe(false);
  });
});
