// The Node tests' wait for a state: asks `check` (sync or async) again and again until it gives
// something true, and gives that back. At `deadline` (a Date.now() time) it gives up with
// "timed out waiting for <what>". The deadline is hard: no pause runs past it, and an ask still
// unanswered then is not waited for; an answer a check gives at once still counts at it.
export async function eventually(check, what, { deadline = Date.now() + 20_000, every = 50 } = {}) {
  for (;;) {
    const value = await answerBy(check, deadline);
    if (value && value !== unanswered) return value;
    const now = Date.now();
    if (value === unanswered || now >= deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, Math.min(every, deadline - now)));
  }
}

const unanswered = Symbol("unanswered");

// What `check` answers, or `unanswered` if its answer is not in by `deadline`.
async function answerBy(check, deadline) {
  const asked = Promise.resolve().then(check);
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(unanswered), Math.max(0, deadline - Date.now())); });
  try {
    // An answer that comes after the deadline is dropped, an error in it too (the race heard it).
    return await Promise.race([asked, late]);
  } finally {
    clearTimeout(timer);
  }
}
