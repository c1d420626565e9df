/*
 * Turns key combination texts into system-wide X11 key grabs and reports their presses and
 * releases to a handler. A text is first parsed into modifier flags, an X keycode and an id made
 * of both; registering grabs that keycode on the root window, and a native event filter rebuilds
 * the same id from each X key event to find the registered entry. The map of registered entries is
 * shared by registration, removal and the filter, so parser and filter have to build ids the same
 * way. Qt's application object has to exist before a GlobalShortcuts is constructed, since
 * otherwise no filter is installed. A separate lookup tells which symbol the current keyboard
 * layout puts on a keycode.
 */
#include "zorv_desktop/global_shortcuts.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fmt/format.h>

namespace zorv_desktop {
namespace {

// Null when there is no application object or Qt is not running on its X11 platform, for example
// under Wayland; callers check for it before talking to the server.
xcb_connection_t* connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Takes the first screen of the display. A grab on its root window applies whichever window below
// it has the focus.
xcb_window_t root_window(xcb_connection_t* c) {
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  return screen ? screen->root : XCB_WINDOW_NONE;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Linux input codes of the keys by their KeyboardEvent.code names; the X keycode is 8 more.
std::optional<std::uint32_t> evdev_code(std::string_view name) {
  // Built once, on the first call, with lower-case names, which is why the lookup below lowers the
  // name too.
  static const std::map<std::string, std::uint32_t> codes = [] {
    std::map<std::string, std::uint32_t> m;
    const char* rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const std::uint32_t bases[] = {2, 16, 30, 44};
    // Keys in one row have consecutive codes, so a key's code is the row's base plus its position:
    // "digit1" is 2, "digit0" is 2 + 9 = 11 and "keys" is 30 + 1 = 31.
    for (int r = 0; r < 4; ++r)
      for (std::uint32_t i = 0; rows[r][i]; ++i) {
        char ch = rows[r][i];
        m[(r == 0 ? std::string("digit") : std::string("key")) + ch] = bases[r] + i;
      }
    const std::pair<const char*, std::uint32_t> named[] = {
        {"minus", 12},       {"equal", 13},       {"bracketleft", 26}, {"bracketright", 27}, {"semicolon", 39},
        {"quote", 40},       {"backquote", 41},   {"backslash", 43},   {"comma", 51},        {"period", 52},
        {"slash", 53},       {"intlbackslash", 86}, {"escape", 1},     {"backspace", 14},    {"tab", 15},
        {"enter", 28},       {"space", 57},       {"capslock", 58},    {"home", 102},        {"arrowup", 103},
        {"pageup", 104},     {"arrowleft", 105},  {"arrowright", 106}, {"end", 107},         {"arrowdown", 108},
        {"pagedown", 109},   {"insert", 110},     {"delete", 111},     {"pause", 119},       {"printscreen", 99},
        {"scrolllock", 70},  {"numlock", 69},
    };
    for (auto [n, c] : named) m[n] = c;
    // F11 and F12 do not continue the run of F1 to F10, so the twelve are listed; F13 to F24 are
    // consecutive again, from 183 to 194.
    const std::uint32_t f1_to_f12[] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};
    for (int i = 0; i < 12; ++i) m["f" + std::to_string(i + 1)] = f1_to_f12[i];
    for (int i = 13; i <= 24; ++i) m["f" + std::to_string(i)] = 183 + (i - 13);
    for (int i = 0; i <= 9; ++i) {
      // Indexed by the digit on the key, and the pad's rows count from the top, so 7 has a lower
      // code (71) than 0 (82).
      const std::uint32_t pad[] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
      m["numpad" + std::to_string(i)] = pad[i];
    }
    return m;
  }();
  auto it = codes.find(lower(name));
  if (it == codes.end()) return std::nullopt;
  return it->second;
}

// The filter's translation of an event's state is the inverse of this mapping; change both
// together, or a grabbed combination will no longer be found by its id.
std::uint16_t x_modifiers(std::uint32_t modifiers) {
  std::uint16_t mask = 0;
  if (modifiers & kShift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kControl) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kAlt) mask |= XCB_MOD_MASK_1;
  if (modifiers & kSuper) mask |= XCB_MOD_MASK_4;
  return mask;
}

// Caps Lock and Num Lock must not change which combination a press is.
constexpr std::array<std::uint16_t, 4> kLockVariants = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                        XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The modifier bits that tell combinations apart. Masking an event's state with them drops the
// lock keys, the other modifiers and the pointer buttons, which X reports in the same field.
constexpr std::uint16_t kCountedModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

}  // namespace

// Splits at '+' and allows any number of modifiers before exactly one key. "Ctrl+Shift+KeyA" gives
// the control and shift flags and keycode 30 + 8 = 38, while "KeyA+Ctrl" fails because a part
// follows the key. Repeated modifiers simply merge.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
  Hotkey hotkey;
  std::optional<std::uint32_t> key;
  std::size_t start = 0;
  // The comparison includes the end of the text so that an empty text, or the empty part after the
  // last '+' in "Ctrl+", is still visited and refused.
  while (start <= text.size()) {
    auto end = text.find('+', start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto name = lower(part);
    if (name.empty()) return std::unexpected(fmt::format("Couldn't parse the key text \"{}\": an empty part", text));
    if (key) return std::unexpected(fmt::format("Couldn't parse the key text \"{}\": the key must come last", text));
    if (name == "control" || name == "ctrl") hotkey.modifiers |= kControl;
    else if (name == "alt" || name == "option") hotkey.modifiers |= kAlt;
    else if (name == "shift") hotkey.modifiers |= kShift;
    else if (name == "super" || name == "meta" || name == "command" || name == "cmd") hotkey.modifiers |= kSuper;
    else if (auto code = evdev_code(name)) key = *code + 8;
    else return std::unexpected(fmt::format("Couldn't parse the key text \"{}\": unknown key {}", text, part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!key) return std::unexpected(fmt::format("Couldn't parse the key text \"{}\": no key", text));
  hotkey.key = *key;
  // Keycode in the low 16 bits, modifiers above them. Different spellings of one combination, such
  // as "ctrl+keya" and "Control+KeyA", therefore get the same id.
  hotkey.id = (hotkey.modifiers << 16) | hotkey.key;
  return hotkey;
}

struct GlobalShortcuts::Impl : QAbstractNativeEventFilter {
  Handler handler;
  std::map<std::uint32_t, Hotkey> registered;  // by id
  std::set<std::uint32_t> held;                // ids pressed and not yet released

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client with SendEvent, so it is removed before
    // comparing the kind.
    auto kind = event->response_type & ~0x80;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    // XCB gives press and release events the same layout, so one type reads both.
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    std::uint32_t modifiers = 0;
    auto state = key->state & kCountedModifiers;
    if (state & XCB_MOD_MASK_SHIFT) modifiers |= kShift;
    if (state & XCB_MOD_MASK_CONTROL) modifiers |= kControl;
    if (state & XCB_MOD_MASK_1) modifiers |= kAlt;
    if (state & XCB_MOD_MASK_4) modifiers |= kSuper;
    auto it = registered.find((modifiers << 16) | key->detail);
    if (it == registered.end()) return false;
    bool press = kind == XCB_KEY_PRESS;
    // A held key repeats its presses; the combination is pressed once until released.
    if (press && !held.insert(it->first).second) return true;
    if (!press) held.erase(it->first);
    // Copied because the handler may unregister this very combination, which erases the map entry
    // that the iterator points to.
    auto hotkey = it->second;
    handler(hotkey, press ? KeyState::Pressed : KeyState::Released);
    // Returning true keeps Qt from handling the event any further, while unmatched keys return
    // false above and go on as usual.
    return true;
  }
};

GlobalShortcuts::GlobalShortcuts(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (auto* app = QCoreApplication::instance()) app->installNativeEventFilter(impl_.get());
}

GlobalShortcuts::~GlobalShortcuts() {
  // Walks a copy of the map, because unregister_hotkey erases from the original during the loop.
  for (auto [id, hotkey] : std::map(impl_->registered)) (void)unregister_hotkey(hotkey);
  if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(impl_.get());
}

std::expected<void, std::string> GlobalShortcuts::register_hotkey(const Hotkey& hotkey) {
  if (impl_->registered.contains(hotkey.id)) return std::unexpected(std::string("the key combination is registered already"));
  auto* c = connection();
  if (!c) return std::unexpected(std::string("there is no display to take keys from"));
  auto root = root_window(c);
  auto mask = x_modifiers(hotkey.modifiers);
  std::vector<xcb_void_cookie_t> cookies;
  // An X grab matches the modifier state exactly, so each combination needs four grabs, one for
  // each state of the two locks. All requests go out before the first answer is awaited, which
  // saves waiting for the server once per grab.
  for (auto lock : kLockVariants)
    cookies.push_back(xcb_grab_key_checked(c, 1, root, mask | lock, static_cast<xcb_keycode_t>(hotkey.key),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool taken = false;
  for (auto cookie : cookies)
    if (auto* error = xcb_request_check(c, cookie)) {
      taken = true;
      free(error);
    }
  // One refused variant fails the whole registration. The variants that did succeed have to be
  // released, or the key would stay grabbed with no entry to match it; ungrabbing one this client
  // does not hold has no effect.
  if (taken) {
    for (auto lock : kLockVariants) xcb_ungrab_key(c, static_cast<xcb_keycode_t>(hotkey.key), root, mask | lock);
    xcb_flush(c);
    return std::unexpected(std::string("the key combination is held by another program"));
  }
  impl_->registered[hotkey.id] = hotkey;
  return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister_hotkey(const Hotkey& hotkey) {
  if (!impl_->registered.erase(hotkey.id)) return std::unexpected(std::string("the key combination is not registered"));
  // Forgets a press still in progress, so that registering the same combination again starts with
  // it unpressed.
  impl_->held.erase(hotkey.id);
  if (auto* c = connection()) {
    auto root = root_window(c);
    for (auto lock : kLockVariants)
      xcb_ungrab_key(c, static_cast<xcb_keycode_t>(hotkey.key), root, x_modifiers(hotkey.modifiers) | lock);
    xcb_flush(c);
  }
  return {};
}

bool GlobalShortcuts::is_registered(const Hotkey& hotkey) const { return impl_->registered.contains(hotkey.id); }

// Returns the symbol the key gives without Shift in its active layout, or 0 if any step fails.
// Keymap and state are read from the server on each call, so a changed layout is picked up;
// keycode 38 gives 'a' on a US layout and 'q' on a French one.
std::uint32_t layout_keysym(std::uint32_t x_keycode) {
  auto* c = connection();
  if (!c) return 0;
  // Has to succeed before the other xkb_x11 calls may be used on this connection.
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return 0;
  auto device = xkb_x11_get_core_keyboard_device_id(c);
  if (device < 0) return 0;
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                     xkb_context_unref);
  if (!context) return 0;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_x11_keymap_new_from_device(context.get(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
  if (!keymap) return 0;
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_x11_state_new_from_device(keymap.get(), c, device),
                                                               xkb_state_unref);
  if (!state) return 0;
  auto layout = xkb_state_key_get_layout(state.get(), x_keycode);
  if (layout == XKB_LAYOUT_INVALID) return 0;
  const xkb_keysym_t* syms = nullptr;
  int count = xkb_keymap_key_get_syms_by_level(keymap.get(), x_keycode, layout, 0, &syms);
  // The symbol array belongs to the keymap, which is released on return, so only the value leaves
  // the function.
  return count > 0 ? syms[0] : 0;
}

}  // namespace zorv_desktop
