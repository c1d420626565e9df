// The layout of the last session drawn as placeholders, so that a signed-in start shows its shape
// at once. It holds no names; the client fills them in from its encrypted start cache when the
// record's key matches, and replaces #root when it draws.
(function () {
  var store;
  try {
    store = window.localStorage;
    if (store.getItem("mx_session_v3") === null || location.pathname !== "/") return;
  } catch (e) {
    return;
  }
  var root = document.getElementById("root");
  if (!root) return;

  function randomKey() {
    var key = "";
    for (var i = 0; i < 8; i++) key += Math.floor(Math.random() * 36).toString(36);
    return key;
  }
  function plainRecord() {
    var rows = [];
    for (var i = 0; i < 6; i++) rows.push({ kind: "room", selected: false });
    return { v: 2, key: randomKey(), spaces: 3, selected: -1, home: true, room: false, rows: rows };
  }
  var record = null;
  var old = null;
  try {
    old = JSON.parse(store.getItem("zorv-shell") || "null");
  } catch (e) {}
  if (old && typeof old === "object" && old.v === 2 && Array.isArray(old.rows)) {
    record = old;
  } else {
    record = plainRecord();
    var c = old && typeof old === "object" ? old.colors : null;
    if (c && typeof c === "object" && "surface" in c) {
      record.colors = {
        window: c.surface, pane: c.bg, selected: c.strong, line: c.border,
        skeleton: c.strong, text: c.text, muted: c.muted
      };
      try {
        store.setItem("zorv-shell", JSON.stringify(record));
      } catch (e) {}
    }
  }

  var splash = getComputedStyle(document.documentElement).getPropertyValue("--splash-background").trim();
  var given = record.colors && typeof record.colors === "object" ? record.colors : {};
  function pick(name, fallback) {
    return typeof given[name] === "string" && given[name] ? given[name] : fallback;
  }
  var colors = {
    window: pick("window", splash || "#121419"),
    pane: pick("pane", splash || "#0b0c0f"),
    selected: pick("selected", "#1d2128"),
    line: pick("line", "#262a33"),
    skeleton: pick("skeleton", "rgba(238,241,245,.08)"),
    text: pick("text", "#eef1f5"),
    muted: pick("muted", "#a3abb8"),
    radius: pick("radius", "14px")
  };

  var native = window.__ZORV__;
  var agent = navigator.userAgent;
  var top = 0;
  if (native && !/iPhone|iPad|iPod|Android/.test(agent)) {
    if (/Windows/.test(agent)) top = 32;
    else if (/Macintosh/.test(agent)) top = 28;
  }
  var width = window.innerWidth;
  var kept = Number(store.getItem("zorv-list-width"));
  var listWidth = Math.max(200, Math.min(480, kept > 0 ? kept : 240, Math.max(240, width - 544)));
  var narrow = width < 720;
  var spaces = Math.max(0, Math.min(12, Number(record.spaces) || 0));
  var rows = record.rows.slice(0, 30);

  function el(tag, style, parent, cls) {
    var node = document.createElement(tag);
    if (style) node.style.cssText = style;
    if (cls) node.className = cls;
    if (parent) parent.appendChild(node);
    return node;
  }
  function bone(style, parent) {
    return el("div", "background-color:" + colors.skeleton + ";" + style, parent, "zorv-bone");
  }

  var layout = el("div",
    "position:fixed;left:0;right:0;bottom:0;top:" + top + "px;display:flex;z-index:1;overflow:hidden;" +
    "background-color:" + colors.window + ";color:" + colors.text + ";font:14px system-ui,sans-serif");
  layout.id = "zorv-placeholder";
  layout.setAttribute("aria-busy", "true");
  layout.setAttribute("aria-hidden", "true");
  layout.setAttribute("data-key", String(record.key || ""));
  // One shared cycle for every placeholder, aligned to the page's clock.
  layout.style.setProperty("--zorv-pulse-delay", -(performance.now() % 1400) + "ms");

  if (!narrow) {
    var rail = el("div", "width:64px;flex:none;display:flex;flex-direction:column;align-items:center;gap:8px;padding-top:12px", layout);
    bone("width:44px;height:44px;border-radius:50%" + (record.selected === -1 ? ";outline:2px solid " + colors.muted : ""), rail);
    el("div", "width:32px;height:2px;background-color:" + colors.line, rail);
    for (var s = 0; s < spaces; s++) {
      bone("width:44px;height:44px;border-radius:" + colors.radius + (record.selected === s ? ";outline:2px solid " + colors.muted : ""), rail);
    }
  }

  var list = el("div",
    "flex:none;display:flex;flex-direction:column;gap:4px;padding:12px 8px;box-sizing:border-box;background-color:" + colors.pane +
    ";border-radius:" + colors.radius + " 0 0 0;width:" + (narrow ? "100%" : listWidth + "px"), layout);
  bone("height:20px;width:60%;margin:6px 8px 12px;border-radius:6px", list);
  if (record.home) {
    bone("height:36px;margin:0 4px 8px;border-radius:10px", list);
    var chips = el("div", "display:flex;gap:8px;margin:0 4px 8px", list);
    bone("height:28px;width:64px;border-radius:14px", chips);
    bone("height:28px;width:80px;border-radius:14px", chips);
  }
  for (var r = 0; r < rows.length; r++) {
    var row = rows[r] || {};
    var kind = row.kind;
    var back = row.selected ? "background-color:" + colors.selected + ";" : "";
    var line;
    if (kind === "room") {
      line = el("div", back + "height:56px;display:flex;align-items:center;gap:10px;padding:0 8px;border-radius:10px", list);
      bone("width:44px;height:44px;flex:none;border-radius:50%", line);
      var texts = el("div", "flex:1;display:flex;flex-direction:column;gap:6px", line);
      bone("height:12px;width:70%;border-radius:6px", texts).setAttribute("data-row", String(r));
      bone("height:10px;width:45%;border-radius:5px", texts);
    } else {
      line = el("div", back + "height:" + (kind === "section" ? 32 : 34) + "px;display:flex;align-items:center;gap:8px;padding:0 8px;border-radius:8px", list);
      if (kind !== "section") bone("width:18px;height:18px;flex:none;border-radius:4px", line);
      bone("height:" + (kind === "section" ? 10 : 12) + "px;width:" + (kind === "section" ? "40%" : "60%") + ";border-radius:5px", line).setAttribute("data-row", String(r));
    }
  }

  if (!narrow) {
    var main = el("div", "flex:1;display:flex;flex-direction:column;min-width:0;background-color:" + colors.pane + ";border-left:1px solid " + colors.line, layout);
    if (record.room) {
      var head = el("div", "height:56px;flex:none;display:flex;align-items:center;gap:10px;padding:0 16px;border-bottom:1px solid " + colors.line, main);
      bone("width:32px;height:32px;border-radius:50%", head);
      bone("height:14px;width:180px;border-radius:6px", head);
      var talk = el("div", "flex:1;display:flex;flex-direction:column;justify-content:flex-end;gap:18px;padding:16px", main);
      for (var g = 0; g < 6; g++) {
        var group = el("div", "display:flex;gap:10px", talk);
        bone("width:36px;height:36px;flex:none;border-radius:50%", group);
        var bubbles = el("div", "display:flex;flex-direction:column;gap:6px;flex:1", group);
        bone("height:12px;width:120px;border-radius:6px", bubbles);
        for (var b = 0; b < 1 + (g % 3); b++) bone("height:32px;width:" + (30 + ((g * 17 + b * 23) % 45)) + "%;border-radius:" + colors.radius, bubbles);
      }
      bone("height:44px;flex:none;margin:0 16px 16px;border-radius:" + colors.radius, main);
    } else {
      var empty = el("div", "flex:1;display:flex;align-items:center;justify-content:center", main);
      var logo = el("img", "width:160px;height:160px;opacity:.35", empty);
      logo.src = "/zorv.svg";
      logo.alt = "";
    }
    if (record.room && width >= 1280) {
      var members = el("div", "width:240px;flex:none;display:flex;flex-direction:column;gap:10px;padding:16px;box-sizing:border-box;background-color:" + colors.pane + ";border-left:1px solid " + colors.line, layout);
      for (var m = 0; m < 8; m++) {
        var member = el("div", "display:flex;align-items:center;gap:8px", members);
        bone("width:32px;height:32px;flex:none;border-radius:50%", member);
        bone("height:12px;width:60%;border-radius:6px", member);
      }
    }
  }
  root.appendChild(layout);
})();
