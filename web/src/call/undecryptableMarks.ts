// Which tiles say that the program cannot decrypt their participant's media. A participant is
// marked only once that has lasted a short grace: the key normally arrives a moment after the
// first media, and that moment shows nothing. The mark goes as soon as the program can decrypt
// again. Used on the page's thread only.
export const UNDECRYPTABLE_GRACE_MS = 2_000;

export class UndecryptableMarks {
  private readonly waiting = new Map<string, ReturnType<typeof setTimeout>>(); // in their grace
  private readonly marked = new Set<string>();

  // `changed` is told when a grace ends, so that the tiles are painted again.
  constructor(private readonly changed: () => void, private readonly grace = UNDECRYPTABLE_GRACE_MS) {}

  // Whether the tile of `identity` shows the mark now, given the program's word on it.
  shows(identity: string, undecryptable: boolean): boolean {
    if (!undecryptable) {
      this.forget(identity);
      return false;
    }
    if (this.marked.has(identity)) return true;
    if (!this.waiting.has(identity))
      this.waiting.set(identity, setTimeout(() => {
        this.waiting.delete(identity);
        this.marked.add(identity);
        this.changed();
      }, this.grace));
    return false;
  }

  forget(identity: string): void {
    clearTimeout(this.waiting.get(identity));
    this.waiting.delete(identity);
    this.marked.delete(identity);
  }

  dispose(): void {
    for (const timer of this.waiting.values()) clearTimeout(timer);
    this.waiting.clear();
    this.marked.clear();
  }
}
