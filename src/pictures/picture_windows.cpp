/*
 * Opens, arranges, fills and closes the native windows that show watched videos. A main-thread map
 * leads from each key to its window's label, and the App finds the window by that label, so a
 * window that has gone is simply not found. Opening first closes the key's old window, then
 * registers the new label, a fresh input state and a destruction hook. That hook drops the state
 * at once and posts the check that may tell the page.
 */
#include "pictures/picture_windows.h"

#include <QScreen>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "calls/event_json.h"
#include "pictures/picture_window_input.h"
#include "zorv_desktop/window.h"

namespace zorv_lib::pictures {
namespace {

using zorv_desktop::App;
using zorv_desktop::PlainWindow;

// The window that shows each key now, by label: the main thread's alone. Another window taking
// the key replaces the entry.
std::unordered_map<std::string, std::string>& picture_surfaces() {
  static std::unordered_map<std::string, std::string> surfaces;
  return surfaces;
}

// Counts up for each opening, also a failed one, so a late task about an old label cannot mean a
// newer window.
std::atomic<uint32_t> next_label{0};

PlainWindow* window_of(App& app, const std::string& key) {
  auto& surfaces = picture_surfaces();
  auto it = surfaces.find(key);
  return it == surfaces.end() ? nullptr : app.plain_window(it->second);
}

void move_to(PlainWindow& window, PixelPoint at, double scale) {
  // Placement is worked out in physical pixels, while Qt positions windows in logical ones: x =
  // 1515 at scale 1.5 becomes 1010.
  window.setFramePosition(QPoint(int(at.x / scale), int(at.y / scale)));
}

void place_picture_window(App& app, PlainWindow& window) {
  auto area = main_work_area(app);
  if (!area) return;
  std::optional<PixelRect> main;
  if (auto* main_window = app.window("main")) {
    // The frame's outer rectangle goes to physical pixels with the work area's scale, so both are
    // in one unit when the position is centred.
    const QRect outer = main_window->frameGeometry();
    const double s = area->scale;
    main = PixelRect{to_pixels(outer.x() * s), to_pixels(outer.y() * s), to_pixels(outer.width() * s),
                     to_pixels(outer.height() * s)};
  }
  move_to(window, centred_position(*area, main, kNormalWidth, kNormalHeight), area->scale);
}

void arrange_now(App& app, const std::string& key, PictureArrangement arrangement) {
  auto* window = window_of(app, key);
  if (!window) return;
  switch (arrangement) {
    case PictureArrangement::FullScreen:
      window->set_full_screen(true);
      break;
    case PictureArrangement::Mini:
      // Full screen is left before the size and position are set, as these are meant for the
      // ordinary window.
      window->set_full_screen(false);
      window->set_always_on_top(true);
      window->resize(kMiniWidth, kMiniHeight);
      if (auto area = main_work_area(app))
        move_to(*window, corner_position(*area, kMiniWidth, kMiniHeight, kMiniMargin), area->scale);
      break;
    case PictureArrangement::Normal:
      window->set_full_screen(false);
      window->set_always_on_top(false);
      window->resize(kNormalWidth, kNormalHeight);
      place_picture_window(app, *window);
      break;
  }
  window->requestActivate();
}

void close_now(App& app, const std::string& key) {
  auto& surfaces = picture_surfaces();
  auto it = surfaces.find(key);
  if (it == surfaces.end()) return;
  // Forgotten first: the window finds no entry of its own when it goes, and tells nothing.
  const std::string label = std::move(it->second);
  surfaces.erase(it);
  if (auto* window = app.plain_window(label)) window->close();
}

// The window `label` is gone: the page hears of it when it still showed the key.
void forget_picture_window(App& app, const std::string& key, const std::string& label) {
  auto& surfaces = picture_surfaces();
  auto it = surfaces.find(key);
  // If the key was reopened, its entry may say "picture-1" when "picture-0" reports its end; the
  // new entry must stay and the page hears nothing.
  if (it == surfaces.end() || it->second != label) return;
  surfaces.erase(it);
  app.emit_event_text(calls::kCallEventName, calls::picture_closed_json(key));
}

}  // namespace

PictureArrangement parse_arrangement(std::string_view text) {
  if (text == "fullscreen") return PictureArrangement::FullScreen;
  if (text == "mini") return PictureArrangement::Mini;
  return PictureArrangement::Normal;
}

void close_picture_window(App& app, const std::string& key) {
  // The key is captured by value because the task may run after the caller's string is gone.
  app.post([&app, key] { close_now(app, key); });
}

void arrange_picture_window(App& app, const std::string& key, PictureArrangement arrangement) {
  app.post([&app, key, arrangement] { arrange_now(app, key, arrangement); });
}

std::optional<WorkArea> main_work_area(App& app) {
  auto* main = app.window("main");
  QScreen* screen = main ? main->screen() : nullptr;
  if (!screen) return std::nullopt;
  const double s = screen->devicePixelRatio();
  const QRect area = screen->availableGeometry();
  // A negative size is raised to 0 before the cast, which would otherwise wrap it to a huge
  // unsigned number.
  return WorkArea{to_pixels(area.x() * s), to_pixels(area.y() * s), uint32_t(std::max(0, to_pixels(area.width() * s))),
                  uint32_t(std::max(0, to_pixels(area.height() * s))), s};
}

std::expected<OpenedPictureWindow, std::string> open_picture_window(App& app, const std::string& key,
                                                                    const std::string& title) {
  // This comes before creation, so when creation fails the key is left without a window.
  close_now(app, key);
  const PictureWindowId id = next_label.fetch_add(1);
  const std::string label = "picture-" + std::to_string(id);
  auto made = app.create_plain_window({.label = label, .title = title, .width = kNormalWidth, .height = kNormalHeight});
  if (!made) return std::unexpected(made.error());
  PlainWindow& window = **made;
  place_picture_window(app, window);
  // The state must exist before input arrives, because input for a number without a state is
  // dropped.
  picture_views().reset(id);
  picture_surfaces().insert_or_assign(key, label);
  install_picture_input(window, id);
  // Everything but the app is captured by value, as this runs long after open_picture_window has
  // returned.
  window.on_destroyed([&app, id, key, label] {
    picture_views().forget(id);
    app.post([&app, key, label] { forget_picture_window(app, key, label); });
  });
  window.show();
  window.requestActivate();
  return OpenedPictureWindow{id, label};
}

void present_canvas(App& app, const std::string& key, const std::vector<uint8_t>& canvas, uint32_t width,
                    uint32_t height) {
  if (auto* window = window_of(app, key)) window->present(canvas, width, height);
}

}  // namespace zorv_lib::pictures
