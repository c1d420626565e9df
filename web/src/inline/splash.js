// Splash colours of the last theme and the language of the start note.
(function () {
  var root = document.documentElement;
  var store = null;
  try {
    store = window.localStorage;
  } catch (e) {}
  function read(key) {
    try {
      return store ? store.getItem(key) : null;
    } catch (e) {
      return null;
    }
  }
  var splash = read("zorv-splash");
  var parts = splash == null ? [] : splash.split("|");
  if (parts.length === 2) {
    root.style.setProperty("--splash-background", parts[0]);
    root.style.setProperty("--splash-muted", parts[1]);
  }
  var language = read("zorv-language");
  if (language !== "en" && language !== "de") {
    language = null;
    var wanted = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    for (var i = 0; i < wanted.length; i++) {
      var primary = String(wanted[i] || "").split("-")[0].toLowerCase();
      if (primary === "de" || primary === "en") {
        language = primary;
        break;
      }
    }
  }
  if (language === "de") root.setAttribute("data-language", "de");
})();
