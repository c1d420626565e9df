// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from "vitest";
import { installPageHandlers, keepsContextMenu } from "../../src/boot/pageHandlers";

beforeAll(() => installPageHandlers(document, false));

function press(target: Element, init: KeyboardEventInit) {
  const event = new KeyboardEvent("keydown", { key: "a", bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

describe("Ctrl+A", () => {
  it("selects the timeline instead of the page, and the open dialog before it", () => {
    document.body.innerHTML = '<p id="p">page</p><div data-zorv-timeline>timeline</div>';
    expect(press(document.getElementById("p")!, { ctrlKey: true }).defaultPrevented).toBe(true);
    expect(document.getSelection()!.toString()).toBe("timeline");
    document.body.insertAdjacentHTML("beforeend", '<div role="dialog">dialog</div>');
    press(document.getElementById("p")!, { ctrlKey: true });
    expect(document.getSelection()!.toString()).toBe("dialog");
  });

  it.each([
    ["inside an input", '<input id="t">', { ctrlKey: true }],
    ["with Shift", '<p id="t">x</p>', { ctrlKey: true, shiftKey: true }],
    ["without Ctrl", '<p id="t">x</p>', {}],
    ["with Cmd off Mac", '<p id="t">x</p>', { metaKey: true }],
  ])("is left alone %s", (_, body, init) => {
    document.body.innerHTML = body;
    expect(press(document.getElementById("t")!, init).defaultPrevented).toBe(false);
  });
});

describe("context menu", () => {
  it.each([
    ['<input id="t">', true],
    ['<div contenteditable="true" id="t">x</div>', true],
    ['<a href="https://x" ><span id="t">x</span></a>', true],
    ['<img id="t" alt="">', true],
    ['<video id="t"></video>', true],
    ['<p id="t">x</p>', false],
    ['<a id="t">no address</a>', false],
  ])("%s keeps it: %s", (body, kept) => {
    document.body.innerHTML = body;
    document.getSelection()!.removeAllRanges();
    const target = document.getElementById("t")!;
    expect(keepsContextMenu(target)).toBe(kept);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(!kept);
  });

  it("keeps it over a selection", () => {
    document.body.innerHTML = '<p id="t">selected text</p>';
    const range = document.createRange();
    range.selectNodeContents(document.getElementById("t")!);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    expect(keepsContextMenu(document.getElementById("t"))).toBe(true);
  });
});
