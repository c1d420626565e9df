// A start that takes long says how far it came, so that a person can tell where it stopped.
(function () {
  var timer = setInterval(function () {
    var note = document.getElementById("zorv-note");
    if (!note) {
      clearInterval(timer);
      return;
    }
    var now = performance.now();
    if (now < 20000) return;
    note.setAttribute("data-stage", (window.__zorvStage || "page") + ", " + Math.floor(now / 1000) + " s");
  }, 1000);
})();
