/*
 * Small decisions for the start-up, each computed from its arguments alone with no shared state,
 * so they can be called in any order.
 */
#include "lib/main_window.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace zorv_lib {

bool is_language_tag(std::string_view text) {
  if (text.size() < 2 || text.size() > 12) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "pt-BR" gives the accept list "pt-BR,pt"; a tag without a hyphen is its own primary, so "de"
// gives "de,de".
std::string language_arguments(std::string_view tag) {
  auto primary = tag.substr(0, tag.find('-'));
  return fmt::format(" --lang={0} --accept-lang={0},{1}", tag, primary);
}

bool draw_without_gl(const GraphicsFacts& facts) {
  return !facts.backend_chosen && (!facts.render_node || facts.software_gl_forced);
}

bool switch_is_on(const char* value) {
  if (!value) return false;
  std::string text(value);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true" || text == "yes" || text == "y";
}

bool started_hidden(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--hidden"; });
}

// 1366 × 768 gives 1200 × 628, since 768 − 140 is below 760; 1920 × 1080 reaches both maxima and
// gives nothing. The minima win on tiny monitors: a width of 400 still gives 360.
std::optional<WindowSize> fit_main_window(double monitor_width, double monitor_height) {
  int w = static_cast<int>(std::min(1200.0, std::max(360.0, std::floor(monitor_width) - 80)));
  int h = static_cast<int>(std::min(760.0, std::max(480.0, std::floor(monitor_height) - 140)));
  if (w < 1200 || h < 760) return WindowSize{w, h};
  return std::nullopt;
}

}  // namespace zorv_lib
