// System-wide key combinations on X11: a combination is grabbed on the root window (XGrabKey
// through the toolkit's own connection), so its presses and releases reach the program while
// another one has the focus.
//
// Threading: main thread only; the handler is called there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zorv_desktop {

// A parsed key text: modifier bits, the physical key (X keycode), and an id equal for equal
// combinations.
struct Hotkey {
  std::uint32_t modifiers = 0;
  std::uint32_t id = 0;
  std::uint32_t key = 0;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

enum HotkeyModifier : std::uint32_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// "Control+Shift+KeyM": modifier names (Control/Ctrl, Alt/Option, Shift, Super/Meta/Command)
// and one key named like KeyboardEvent.code ("KeyA", "Digit1", "F13", "Space", "Semicolon"),
// joined by "+", case-insensitive.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

enum class KeyState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Hotkey&, KeyState)>;
  explicit GlobalShortcuts(Handler handler);
  ~GlobalShortcuts();

  // Fails with a text when the combination is taken by another program or the display has
  // no keyboard, or when it is registered already.
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey);
  std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey);
  bool is_registered(const Hotkey& hotkey) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The key a physical key position gives in the current keyboard layout: the keysym of the
// X keycode at the first level of the active group; 0 when there is no display.
std::uint32_t layout_keysym(std::uint32_t x_keycode);

}  // namespace zorv_desktop
