// What the start-up decides about the main window: its browser arguments, whether it starts
// hidden, and its size on small screens.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib {

inline constexpr std::string_view kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// 2 to 12 characters, each an ASCII letter, digit or hyphen.
bool is_language_tag(std::string_view text);

// " --lang=<tag> --accept-lang=<tag>,<primary>"; <primary> is the text before the first hyphen.
std::string language_arguments(std::string_view tag);

// True when an argument is exactly "--hidden".
bool started_hidden(std::span<const std::string> args);

struct WindowSize {
  int width;
  int height;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The main window's size on a monitor of W × H logical pixels, when it must shrink to fit:
// w = min(1200, max(360, W − 80)), h = min(760, max(480, H − 140)); nothing when it fits.
std::optional<WindowSize> fit_main_window(double monitor_width, double monitor_height);

}  // namespace zorv_lib
