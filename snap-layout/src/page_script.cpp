/*
 * Builds the JavaScript that ties the page's maximise button to the native overlay. The script
 * finds the button by its id, measures it at most once per animation frame and sends the padded
 * rectangle with update_snap_bounds; when the button leaves the document it sends
 * detach_snap_bounds and watches for a new element with that id. Enter and leave events come back
 * from the native side and switch the class is-hovered, for which the page's own :hover rules are
 * copied. The C++ part only fills the options into the template's placeholders.
 */
#include <nlohmann/json.hpp>

#include "snap_layout/snap_layout.h"

namespace snap_layout {
namespace {

// Runs once per page; needs the page bridge (window.__ZORV__) for commands and events.
constexpr char kTemplate[] = R"js(
(() => {
  const start = () => {
    if (window.__SNAP_LAYOUT_LOADED__) return;
    window.__SNAP_LAYOUT_LOADED__ = true;
    const bridge = window.__ZORV__;
    if (!bridge) return;
    let targetId = __SNAP_BUTTON_ID__;
    const display = __SNAP_DISPLAY__;
    const debugColor = __SNAP_DEBUG_COLOR__;
    const padding = { left: __SNAP_PADDING_LEFT__, right: __SNAP_PADDING_RIGHT__, top: __SNAP_PADDING_TOP__,
                      bottom: __SNAP_PADDING_BOTTOM__, all: __SNAP_PADDING_ALL__ };
    let attached = true, target = null, frame = 0, box = null, resizeObserver = null;
    const unlisten = [];
    const invoke = (command, args) => bridge.invoke('plugin:snap-layout|' + command, args || {})
      .catch((error) => console.error('snap-layout', command, error));
    const round = (v) => Math.floor(v + 0.5);

    if (display) {
      box = document.createElement('div');
      Object.assign(box.style, { position: 'fixed', pointerEvents: 'none', zIndex: '2147483647',
        background: debugColor || 'rgba(255, 0, 0, 0.4)', border: '1px dashed red', boxSizing: 'border-box' });
      document.documentElement.appendChild(box);
    }

    const report = () => {
      frame = 0;
      if (!attached || !target) return;
      const r = target.getBoundingClientRect();
      const left = round(r.left), top = round(r.top), width = round(r.width), height = round(r.height);
      const rect = {
        x: left - padding.left - padding.all,
        y: top - padding.top - padding.all,
        width: Math.max(1, width + padding.left + padding.right + 2 * padding.all),
        height: Math.max(1, height + padding.top + padding.bottom + 2 * padding.all),
      };
      if (box) Object.assign(box.style, { left: rect.x + 'px', top: rect.y + 'px', width: rect.width + 'px',
                                          height: rect.height + 'px' });
      invoke('update_snap_bounds', rect);
    };
    const schedule = () => { if (!frame) frame = requestAnimationFrame(report); };

    // The overlay takes the pointer, so the page's :hover rules for the button become a class.
    const hoverStyles = new Map();
    const copyHoverRules = () => {
      if (!targetId) return;
      const rules = [];
      for (const sheet of document.styleSheets) {
        let list;
        try { list = sheet.cssRules; } catch (_) { continue; }
        for (const rule of list || [])
          if (rule.selectorText && rule.selectorText.includes(':hover') && rule.selectorText.includes('#' + targetId))
            rules.push(rule.cssText.split(':hover').join('.is-hovered'));
      }
      const id = 'snap-automated-css-' + targetId;
      let style = document.getElementById(id);
      if (!style) { style = document.createElement('style'); style.id = id; document.head.appendChild(style); }
      style.textContent = rules.join('\n');
      hoverStyles.set(targetId, style);
    };

    const track = (element) => {
      untrack();
      target = element;
      if (!target) return;
      copyHoverRules();
      resizeObserver = new ResizeObserver(schedule);
      resizeObserver.observe(target);
      resizeObserver.observe(document.body);
      schedule();
    };
    const untrack = () => {
      if (resizeObserver) resizeObserver.disconnect();
      resizeObserver = null;
      target = null;
    };
    const detach = () => { attached = false; untrack(); invoke('detach_snap_bounds'); };
    const attach = (id) => {
      if (id) targetId = id;
      attached = true;
      track(document.getElementById(targetId));
    };

    const mutations = new MutationObserver((records) => {
      if (!attached) return;
      if (target && !target.isConnected) { untrack(); invoke('detach_snap_bounds'); }
      if (!target) { const found = document.getElementById(targetId); if (found) track(found); }
      for (const record of records)
        for (const node of record.addedNodes)
          if (node.nodeName === 'STYLE' || node.nodeName === 'LINK') { copyHoverRules(); return; }
    });
    mutations.observe(document.documentElement, { childList: true, subtree: true });
    window.addEventListener('resize', schedule);

    unlisten.push(bridge.listen('tolvo-snap://snap/mouseenter', () => target && target.classList.add('is-hovered')));
    unlisten.push(bridge.listen('tolvo-snap://snap/mouseleave', () => target && target.classList.remove('is-hovered')));
    unlisten.push(bridge.listen('tolvo-snap://frontend-attach', () => attach()));
    unlisten.push(bridge.listen('tolvo-snap://frontend-detach', () => detach()));

    const controls = {
      attach, detach,
      changeTarget: (id) => { targetId = id; if (attached) track(document.getElementById(id)); },
      changePadding: (next) => { Object.assign(padding, next || {}); schedule(); },
      isAttached: () => attached,
    };
    window.snapLayout = controls;
    window.__SNAP_LAYOUT_ATTACH__ = controls.attach;
    window.__SNAP_LAYOUT_DETACH__ = controls.detach;
    window.__SNAP_LAYOUT_CHANGE_TARGET__ = controls.changeTarget;
    window.__SNAP_LAYOUT_CHANGE_PADDING__ = controls.changePadding;
    window.__SNAP_LAYOUT_IS_ATTACHED__ = controls.isAttached;

    window.addEventListener('pagehide', (event) => {
      if (event.persisted) return;
      mutations.disconnect();
      untrack();
      window.removeEventListener('resize', schedule);
      for (const stop of unlisten.splice(0)) stop();
      if (box) box.remove();
    });

    attach();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
)js";

// Edits the text in place, from left to right. The searched text must not be empty, since an empty
// one matches at every position and the loop would never end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search goes on behind the inserted text, so a value that contains its own placeholder is
  // not expanded again. Replacing "a" by "aa" in "a-a" gives "aa-a", goes on at 2, finds the last
  // "a" at 3 and ends with "aa-aa".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The options are fixed in the text here; a running page changes its target and padding through
// window.snapLayout instead. The script may be run again in the same page, because a flag on the
// window makes later runs return at once. That flag is set before the bridge is looked up, so the
// bridge must exist by the time the document has been parsed.
std::string page_script(const Options& o) {
  std::string script(kTemplate);
  // The placeholder stands without quotes in the template, because the JSON dump brings its own
  // and escapes quotes, backslashes and line breaks. The result is a valid JavaScript string
  // literal. It is only the starting target: attach with an id and changeTarget replace it.
  replace_all(script, "__SNAP_BUTTON_ID__", nlohmann::json(o.button_id).dump());
  // With false the script never creates its marker box, and the report step then only sends the
  // bounds.
  replace_all(script, "__SNAP_DISPLAY__", o.display ? "true" : "false");
  // An empty colour counts as false in JavaScript, so the script then falls back to its own
  // translucent red. The value matters only while the marker box is displayed.
  replace_all(script, "__SNAP_DEBUG_COLOR__", nlohmann::json(o.debug_color).dump());
  // Paddings are in page pixels and widen the rectangle outwards. A button at x 900 and 46 wide,
  // with left 3, right 0 and all 2, is reported at x 900 - 3 - 2 = 895 with width 46 + 3 + 0 + 4 =
  // 53.
  replace_all(script, "__SNAP_PADDING_LEFT__", std::to_string(o.padding_left));
  replace_all(script, "__SNAP_PADDING_RIGHT__", std::to_string(o.padding_right));
  replace_all(script, "__SNAP_PADDING_TOP__", std::to_string(o.padding_top));
  replace_all(script, "__SNAP_PADDING_BOTTOM__", std::to_string(o.padding_bottom));
  // This one applies to each side, so it counts twice in the width and in the height. Negative
  // paddings shrink the rectangle, but the script keeps both sizes at 1 or more.
  replace_all(script, "__SNAP_PADDING_ALL__", std::to_string(o.padding_all));
  return script;
}

}  // namespace snap_layout
