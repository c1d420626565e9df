// A buffer nobody needs any more is freed now rather than at the page's next full garbage
// collection, which in a quiet chat can be minutes away: the SDK module's body (7.6 MB) compiled
// from its bytes stayed resident until then. Handing it to a channel detaches it here, and closing
// the channel drops the message that holds it.
export function letGo(buffer: ArrayBuffer): void {
  try {
    const { port1, port2 } = new MessageChannel();
    port1.postMessage(null, [buffer]);
    port1.close();
    port2.close();
  } catch {
    // Already detached, or no channels here: the collector takes it in its own time.
  }
}
