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

// The marks that were not the program's word: a tile may show its mark only once the program has
// said, a grace before, that it cannot decrypt that participant's media (and not taken it back
// since) — on a busy machine a key can rightly come later than the grace —, and a shown mark must
// clear once the program says the media decrypts. Returns the offending marks with why.
export function falseMarks(record, grace) {
  const SLACK = 500; // the frame's timer may start a moment before the main page records the event
  const said = (identity, at) => record.events.filter((e) => e.event === "undecryptable" && e.identity === identity && e.at <= at).at(-1);
  const wrong = [];
  for (const mark of record.marks) {
    if (!mark.shown) continue;
    const word = said(mark.identity, mark.at);
    if (!word?.undecryptable) wrong.push({ ...mark, why: "shown while the program said its media decrypts" });
    else if (mark.at < word.at + grace - SLACK) wrong.push({ ...mark, why: `shown ${mark.at - word.at} ms after the program's word` });
  }
  for (const identity of new Set(record.marks.map((m) => m.identity))) {
    const last = record.marks.filter((m) => m.identity === identity).at(-1);
    if (last.shown && said(identity, Infinity)?.undecryptable === false) wrong.push({ ...last, why: "still shown after the program said its media decrypts" });
  }
  return wrong;
}
