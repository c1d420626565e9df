/*
 * Registers key combinations with GlobalShortcuts and turns their presses into events for the web
 * application. Named shortcuts and the talk key are kept in the Desktop state, the keys of capture
 * mode in a process-wide list with its own lock. Codes sent for shortcuts and the talk key pass
 * through layout_key_code, then parse, then register_combo. When a key fires, on_global_shortcut
 * searches the captured keys first, then the bindings, and takes what is left for the talk key.
 * Registration fails until the app manages a GlobalShortcuts, which install_global_shortcuts
 * makes.
 */
#include "key_capture/shortcuts.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <mutex>
#include <optional>

#include "lib/shell.h"

namespace zorv_lib::key_capture {
namespace {

using zorv_desktop::App;
using zorv_desktop::GlobalShortcuts;
using zorv_desktop::Hotkey;
using zorv_desktop::Json;

// The table is read both ways: from name to scan code on the way in, from keysym to name on the
// way out. A named key can therefore come out as a letter, and a letter as a named key.
struct NamedKey {
  std::string_view name;
  std::uint32_t scan;
  std::uint32_t keysym;  // the layout's key that leads back to the name
};
constexpr std::array<NamedKey, 12> kNamedKeys = {{
    {"Minus", 12, XKB_KEY_minus},
    {"Equal", 13, XKB_KEY_equal},
    {"BracketLeft", 26, XKB_KEY_bracketleft},
    {"BracketRight", 27, XKB_KEY_bracketright},
    {"Semicolon", 39, XKB_KEY_semicolon},
    {"Quote", 40, XKB_KEY_apostrophe},
    {"Backquote", 41, XKB_KEY_grave},
    {"Backslash", 43, XKB_KEY_backslash},
    {"Comma", 51, XKB_KEY_comma},
    {"Period", 52, XKB_KEY_period},
    {"Slash", 53, XKB_KEY_slash},
    {"IntlBackslash", 86, XKB_KEY_less},
}};

// The keys of a row have consecutive scan codes from the given number on: "E" has index 2 in its
// row, so its scan code is 16 + 2 = 18.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 4> kRows = {
    {{"1234567890", 2}, {"QWERTYUIOP", 16}, {"ASDFGHJKL", 30}, {"ZXCVBNM", 44}}};

KeyCombo combo_of(const Hotkey& h) { return {h.modifiers, h.id, h.key}; }
Hotkey hotkey_of(const KeyCombo& c) { return {c.modifiers, c.id, c.key}; }

// The text is kept beside the combo because it is what the event carries, for example
// "Control+F13".
struct CapturedKey {
  KeyCombo combo;
  std::string text;
};

// Process-wide, with its own lock; taken before the shell state's locks.
struct Captured {
  std::mutex mutex;
  std::vector<CapturedKey> keys;
};
Captured& captured() {
  static Captured c;
  return c;
}

std::shared_ptr<GlobalShortcuts> facility(App& app) { return app.try_state<GlobalShortcuts>(); }

std::expected<KeyCombo, std::string> parse(const std::string& text) {
  auto hotkey = zorv_desktop::parse_hotkey(text);
  if (!hotkey) return std::unexpected(hotkey.error());
  return combo_of(*hotkey);
}

// False when there is no facility or it refuses the combo; the reason goes to `error` only when
// the caller passed one.
bool register_combo(App& app, const KeyCombo& combo, std::string* error = nullptr) {
  auto f = facility(app);
  if (!f) {
    if (error) *error = "the global-shortcut facility is not available";
    return false;
  }
  auto done = f->register_hotkey(hotkey_of(combo));
  if (!done && error) *error = done.error();
  return done.has_value();
}

void unregister_combo(App& app, const KeyCombo& combo) {
  if (auto f = facility(app)) (void)f->unregister_hotkey(hotkey_of(combo));
}

// Handles presses and releases alike. Matching is by combo id, and the first list that knows the
// id decides.
void on_global_shortcut(App& app, const Hotkey& hotkey, zorv_desktop::KeyState state) {
  bool pressed = state == zorv_desktop::KeyState::Pressed;
  {
    std::lock_guard lock(captured().mutex);
    for (const auto& key : captured().keys)
      if (key.combo.id == hotkey.id) {
        // A captured key reports its press; its release ends here as well, so it cannot be
        // mistaken for the talk key below.
        if (pressed) app.emit_event("zorv://captured-key", key.text);
        return;
      }
  }
  auto desktop = app.try_state<Desktop>();
  if (!desktop) return;
  // The name is copied out so that the window and event calls below run after the bindings are let
  // go.
  auto name = desktop->shortcut_bindings.with([&](std::vector<ShortcutBinding>& bindings) -> std::optional<std::string> {
    for (const auto& b : bindings)
      if (b.combo.id == hotkey.id) return b.name;
    return std::nullopt;
  });
  if (name) {
    if (!pressed) return;
    if (*name == "show") show_main_window(app);
    app.emit_event("zorv://shortcut", *name);
    return;
  }
  // No captured key or binding has this id, so it counts as the talk key, which needs both edges:
  // true on press, false on release.
  app.emit_event("zorv://talk", pressed);
}

// Replaces the whole set of bindings and resolves with the names that could not be bound; one bad
// entry does not stop the others.
void set_shortcuts(App& app, commands::Call& call) {
  auto desktop = app.try_state<Desktop>();
  Json failed = Json::array();
  desktop->shortcut_bindings.with([&](std::vector<ShortcutBinding>& bindings) {
    // The old combos are released before any new one is registered, otherwise a combo kept or
    // moved to another name could still be taken.
    for (const auto& b : bindings) unregister_combo(app, b.combo);
    bindings.clear();
    for (const auto& [name, value] : call.args["shortcuts"].items()) {
      if (!value.is_string()) {
        failed.push_back(name);
        continue;
      }
      // The last part names the key by its place; the layout decides what is there.
      auto text = value.get<std::string>();
      auto plus = text.rfind('+');
      auto last = plus == std::string::npos ? text : text.substr(plus + 1);
      // Only the part after the last "+" is translated: on a German layout "Control+KeyY" splits
      // into "Control+" and "KeyY" and becomes "Control+KeyZ".
      auto translated = (plus == std::string::npos ? std::string() : text.substr(0, plus + 1)) + layout_key_code(last);
      auto combo = parse(translated);
      // The checks run left to right, so a combo that does not parse or is already bound in this
      // call never reaches registration. Of two names with the same combo, the first one visited
      // keeps it.
      bool ok = combo && std::ranges::none_of(bindings, [&](const ShortcutBinding& b) { return b.combo.id == combo->id; }) &&
                register_combo(app, *combo);
      if (ok) bindings.push_back({*combo, name});
      else failed.push_back(name);
    }
  });
  call.responder.resolve(failed);
}

// Gives up the old talk key first, so a failure leaves none set. A "code" that is not a string
// just clears the key and counts as success.
void set_talk_key(App& app, commands::Call& call) {
  auto desktop = app.try_state<Desktop>();
  std::optional<std::string> error;
  desktop->talk_key.with([&](std::optional<KeyCombo>& talk) {
    if (auto old = std::exchange(talk, std::nullopt)) unregister_combo(app, *old);
    if (!call.args["code"].is_string()) return;
    auto t = layout_key_code(call.args["code"].get<std::string>());
    auto combo = parse(t);
    if (!combo) {
      error = t + " cannot be a key for all windows";
      return;
    }
    std::string failure;
    if (!register_combo(app, *combo, &failure)) {
      error = failure;
      return;
    }
    talk = *combo;
  });
  if (error) call.responder.reject(*error);
  else call.responder.resolve(nullptr);
}

// Switches capture mode and resolves with the plain keys among F13 to F24 that could not be taken.
// The captured lock is held throughout, in the order it needs before the Desktop locks.
void capture_keys(App& app, commands::Call& call) {
  bool on = call.args["on"].get<bool>();
  auto desktop = app.try_state<Desktop>();
  Json failed = Json::array();
  std::lock_guard lock(captured().mutex);
  // Earlier captures are released in both directions: switching on twice does not pile them up,
  // and switching off frees combos that the application's own keys may need again.
  for (const auto& key : captured().keys) unregister_combo(app, key.combo);
  captured().keys.clear();
  std::vector<KeyCombo> own;
  desktop->shortcut_bindings.with([&](std::vector<ShortcutBinding>& bindings) {
    for (const auto& b : bindings) own.push_back(b.combo);
    desktop->talk_key.with([&](std::optional<KeyCombo>& talk) {
      if (talk) own.push_back(*talk);
    });
  });
  if (on) {
    // The own combos are only unregistered, not removed from the Desktop state, so switching off
    // can find and register them again.
    for (const auto& combo : own) unregister_combo(app, combo);
    for (int n = 13; n <= 24; ++n)
      for (std::string prefix : {"", "Control+", "Alt+", "Shift+", "Super+"}) {
        auto text = prefix + "F" + std::to_string(n);
        auto combo = parse(text);
        if (!combo) continue;
        // Each key is tried bare and with four modifiers, 12 × 5 = 60 combos. Only a refused bare
        // key is reported; a refused modified form is passed over.
        if (register_combo(app, *combo)) captured().keys.push_back({*combo, text});
        else if (prefix.empty()) failed.push_back("F" + std::to_string(n));
      }
  } else {
    for (const auto& combo : own) register_combo(app, combo);
  }
  call.responder.resolve(failed);
}

}  // namespace

// Goes from code to scan code to the layout's keysym and back to a code. "KeyY" is index 5 in the
// row starting at 16, scan code 21; a German layout has z there, and the result is "KeyZ".
std::string layout_key_code(std::string_view code, const std::function<std::uint32_t(std::uint32_t)>& keysym_at) {
  std::optional<std::uint32_t> scan;
  for (const auto& named : kNamedKeys)
    if (named.name == code) scan = named.scan;
  if (!scan && code.size() >= 4) {
    std::optional<char> ch;
    if (code.size() == 4 && code.starts_with("Key")) ch = code[3];
    if (code.size() == 6 && code.starts_with("Digit")) ch = code[5];
    if (ch)
      for (const auto& [row, base] : kRows)
        if (auto at = row.find(*ch); at != std::string_view::npos && !scan) scan = base + static_cast<std::uint32_t>(at);
  }
  if (!scan) return std::string(code);
  // X numbers a key 8 above its scan code.
  auto keysym = keysym_at ? keysym_at(*scan) : zorv_desktop::layout_keysym(*scan + 8);
  // Letters are compared in upper case, as the layout may give "z". Digit and Latin letter keysyms
  // equal their ASCII codes, so the range checks and casts below hold.
  auto upper = xkb_keysym_to_upper(keysym);
  if (upper >= '0' && upper <= '9') return "Digit" + std::string(1, static_cast<char>(upper));
  if (upper >= 'A' && upper <= 'Z') return "Key" + std::string(1, static_cast<char>(upper));
  for (const auto& named : kNamedKeys)
    if (named.keysym == keysym) return std::string(named.name);
  // The layout has a symbol here that no code names, such as an ampersand on the French 1 key, so
  // the given code is kept.
  return std::string(code);
}

// The handler keeps a reference to `app`, so `app` must outlive the facility.
void install_global_shortcuts(App& app) {
  app.manage(std::make_shared<GlobalShortcuts>(
      [&app](const Hotkey& hotkey, zorv_desktop::KeyState state) { on_global_shortcut(app, hotkey, state); }));
}

void install_key_commands(commands::Dispatcher& dispatcher, App& app) {
  dispatcher.set_body(commands::Command::set_shortcuts, [&app](commands::Call& c) { set_shortcuts(app, c); });
  dispatcher.set_body(commands::Command::set_talk_key, [&app](commands::Call& c) { set_talk_key(app, c); });
  dispatcher.set_body(commands::Command::capture_keys, [&app](commands::Call& c) { capture_keys(app, c); });
}

}  // namespace zorv_lib::key_capture
