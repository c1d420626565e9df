// Waiting for what the page just drew to be on the screen.

// Resolves on the task after the page's next frame, or after `limitMs` where it draws none (a
// hidden window draws no frames).
export function afterNextFrame(limitMs = 100): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
}
