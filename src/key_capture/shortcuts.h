// Keys that work while another program has the focus: the shortcuts the web application binds,
// its push-to-talk key, and capture mode, in which F13 to F24 are taken so that a key the user
// presses can be picked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/commands.h"
#include "lib/desktop_state.h"
#include "zorv_desktop/app.h"
#include "zorv_desktop/global_shortcuts.h"

namespace zorv_lib::key_capture {

// The key text of the key at the place of the US-layout key `code` in the current layout
// ("KeyY" is "KeyZ" on a German keyboard); `code` unchanged when it names no such key.
// `keysym_at` gives the layout's key for a scan code; the default asks the display.
std::string layout_key_code(std::string_view code, const std::function<std::uint32_t(std::uint32_t scan)>& keysym_at = {});

// The shortcut facility and its handler, made once the display is up.
void install_global_shortcuts(zorv_desktop::App& app);

// The bodies of set_shortcuts, set_talk_key and capture_keys.
void install_key_commands(commands::Dispatcher& dispatcher, zorv_desktop::App& app);

}  // namespace zorv_lib::key_capture
