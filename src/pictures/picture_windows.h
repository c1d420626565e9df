// The program's picture windows: one plain native window per watched video key (room,
// identity and source joined with slashes) showing that video, with its arrangements (normal,
// mini, full screen), its placement on the main window's monitor and its closing.
//
// A window's frame buffer is known on the main thread by key (at most one window per key); a
// window that closes while it is still the key's window tells the page "picture_closed". A
// window closed because another took its key, or by call_unwatch, tells nothing.
//
// Threads: close_picture_window and arrange_picture_window from any thread (they post their
// work to the main thread and return at once); everything else on the main thread, never blocking.
// Cancellation: nothing awaits.
// Errors: open_picture_window answers the window layer's text ("a window labelled <label>
// already exists"); everything else does nothing for a key without a window.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pictures/picture_placement.h"
#include "pictures/picture_window_state.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::pictures {

enum class PictureArrangement : uint8_t { Normal = 0, FullScreen = 1, Mini = 2 };

// "fullscreen" and "mini" exactly; anything else is Normal.
PictureArrangement parse_arrangement(std::string_view text);

// Sizes in logical pixels.
inline constexpr int kNormalWidth = 960, kNormalHeight = 540;
inline constexpr int kMiniWidth = 400, kMiniHeight = 225, kMiniMargin = 24;

void close_picture_window(zorv_desktop::App& app, const std::string& key);
void arrange_picture_window(zorv_desktop::App& app, const std::string& key, PictureArrangement arrangement);

struct OpenedPictureWindow {
  PictureWindowId id;
  std::string label;
};
// Closes the key's window (silently) and opens a new one titled `title`, placed on the main
// window, with its input wired and a fresh state in picture_views(). Main thread.
std::expected<OpenedPictureWindow, std::string> open_picture_window(zorv_desktop::App& app, const std::string& key,
                                                                    const std::string& title);

// Shows a finished canvas in the key's window, if the key still has one. Main thread.
void present_canvas(zorv_desktop::App& app, const std::string& key, const std::vector<uint8_t>& canvas, uint32_t width,
                    uint32_t height);

// The work area and scale factor of the main window's monitor; none without a main window.
std::optional<WorkArea> main_work_area(zorv_desktop::App& app);

}  // namespace zorv_lib::pictures
