// Starts the SDK module's download before anything else loads, or finds it in the service
// worker's cache. The boot awaits window.__zorvWasm.
(function () {
  var w = window;
  var path = "__ZORV_SDK_MODULE__";
  w.__zorvStage = "cache";
  var lookup;
  try {
    lookup = Promise.resolve(w.caches ? w.caches.match(path) : undefined).catch(function () {
      return undefined;
    });
  } catch (e) {
    lookup = Promise.resolve(undefined);
  }
  var hung = new Promise(function (resolve) {
    setTimeout(resolve, 4000);
  });
  var wasm = Promise.race([lookup, hung]).then(function (kept) {
    if (kept) {
      w.__zorvStage = "module";
      return kept;
    }
    w.__zorvStage = "download";
    document.documentElement.setAttribute("data-fresh", "");
    return fetch(path);
  });
  // Nobody may await it (the SDK then loads its module itself): a failure is not an error.
  wasm.catch(function () {});
  w.__zorvWasm = wasm;
})();
