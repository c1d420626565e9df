// A window of the web application: one webview with the page bridge, known by its label.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QWidget>

class QWebEngineView;
class QWebEngineProfile;
class QWebEngineNewWindowRequest;
class QUrl;

namespace zorv_desktop {

class App;
class Bridge;
class EdgeResizer;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;
  bool center = true;
  bool visible = true;
  bool decorations = true;
  std::optional<std::vector<std::uint8_t>> icon_rgba;  // with icon_width × icon_height
  std::uint32_t icon_width = 0, icon_height = 0;
  std::string storage_path;  // the webview's persistent profile folder; empty: off the record
  std::string user_script;   // run in the main frame before the page's own scripts
  std::string background;    // the colour shown before the page paints (CSS form); empty: the style's
  bool always_on_top = false;
  // The file that keeps the folder the page's file chooser was last used in; empty: not kept.
  std::string file_chooser_memory;
  // Asked when the window is to close; false keeps it open.
  std::function<bool(class WebWindow&)> on_close;
  // Asked for every navigation of the main frame; false cancels it. Unset: all pass.
  std::function<bool(const QUrl&)> allow_navigation;
  // A page's window.open; what is not opened by the handler (openIn) opens nothing.
  std::function<void(class WebWindow&, QWebEngineNewWindowRequest&)> on_new_window;
  // Called after every move and resize of the window.
  std::function<void(class WebWindow&)> on_moved;
  // Called when the page's title changes.
  std::function<void(class WebWindow&, const std::string&)> on_title;
};

// Sent to a window's own page whenever the window is maximised, minimised, made full screen or
// returned: {"maximized": bool, "minimized": bool, "fullscreen": bool}.
inline constexpr std::string_view kWindowStateEvent = "zorv://window-state";

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  WebWindow(App& app, WindowOptions options, QWebEngineProfile* profile);
  ~WebWindow() override;

  const std::string& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  std::string page_url() const;

  App& app() const { return app_; }

  // Leaves the minimised state, shows and focuses the window.
  void bring_to_front();

  // The small picture over the program's taskbar entry (no taskbar shows it here: kept, and
  // read by tests); nothing removes it.
  void set_overlay_icon(std::optional<std::vector<std::uint8_t>> rgba, std::uint32_t width, std::uint32_t height);
  const std::optional<std::vector<std::uint8_t>>& overlay_icon() const { return overlay_icon_; }

  // Keeps the window above others (or not); a shown window stays shown.
  void set_always_on_top(bool on);

  // Evaluates `script` in the main frame; false when the page cannot take it.
  bool run_script(const std::string& script);
  void send_event(const std::string& name, const std::string& payload_json);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  App& app_;
  std::function<bool(WebWindow&)> on_close_;
  std::function<void(WebWindow&)> on_moved_;
  std::optional<std::vector<std::uint8_t>> overlay_icon_;
  std::string label_;
  QWebEngineView* view_;
  Bridge* bridge_;
  EdgeResizer* edges_ = nullptr;  // frameless windows only
};

}  // namespace zorv_desktop
