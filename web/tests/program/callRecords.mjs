// What a person's main page saw of a call, recorded in the page from before the call starts, so
// that nothing passes between two looks: every "zorv://call" event the program sent, and every
// time a tile of the call frame turned its undecryptable mark on or off.
export function recordCall(person) {
  return person.evaluate(`(() => {
    if (window.__callRecord) return;
    const record = (window.__callRecord = { events: [], marks: [] });
    window.__ZORV__.listen("zorv://call", ({ payload }) => record.events.push({ at: Date.now(), ...payload }));
    const watched = new WeakSet();
    const watch = () => {
      const d = document.querySelector("iframe.zorv-call-frame")?.contentDocument;
      if (d && !watched.has(d)) {
        watched.add(d);
        new MutationObserver((changes) => {
          for (const c of changes)
            if (c.target.dataset?.undecryptable !== undefined && c.oldValue !== c.target.dataset.undecryptable)
              record.marks.push({ at: Date.now(), identity: c.target.dataset.identity, shown: c.target.dataset.undecryptable === "true" });
        }).observe(d, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ["data-undecryptable"] });
      }
      requestAnimationFrame(watch);
    };
    watch();
  })()`);
}

// The record so far: { events, marks }, each entry with the page's time `at`.
export function callRecord(person) {
  return person.evaluate("window.__callRecord");
}

// The undecryptable events of the program, as [identity, undecryptable] in order.
export const undecryptableEvents = (record) => record.events.filter((e) => e.event === "undecryptable").map((e) => [e.identity, e.undecryptable]);
