// What the start-up decides about the main window: its browser arguments, whether it starts
// hidden, how it draws, and its size on small screens.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib {

// The crypto module's functions are compiled when first called: the start and a session use a
// small part of them, and compiling the whole module ahead kept some 30 MiB of machine code in
// the page's process.
// The engine forks its pages from its zygote. It would also start an unsandboxed zygote for
// helper processes that run without a sandbox; with the network service and the GPU in the
// browser process it has none to start, and that zygote only kept its own copy of the engine
// library's relocated data (some 9 MiB). Such a helper, should one be needed, starts directly.
inline constexpr std::string_view kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required"
    " --js-flags=--wasm-lazy-compilation --no-unsandboxed-zygote";

// What decides how the window draws.
struct GraphicsFacts {
  bool render_node = false;         // a GPU device the OpenGL drivers can use
  bool software_gl_forced = false;  // LIBGL_ALWAYS_SOFTWARE set to a true value
  bool backend_chosen = false;      // QT_QUICK_BACKEND or QSG_RHI_BACKEND set by whoever started us
};

// True when the window should draw without OpenGL: with no GPU to use, OpenGL is the software
// rasteriser, whose shader compiler alone keeps some 40 MiB resident in the program and which
// draws no faster than the web engine's own software path. A backend chosen from outside stands.
bool draw_without_gl(const GraphicsFacts& facts);

// True for the values by which the GL drivers take an environment switch as on (1, true, yes, y).
bool switch_is_on(const char* value);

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
