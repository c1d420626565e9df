// A window of the web application: one webview with the page bridge, known by its label.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

class QWebEngineView;
class QWebEngineProfile;

namespace zorv_desktop {

class App;
class Bridge;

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
  // Asked when the window is to close; false keeps it open.
  std::function<bool(class WebWindow&)> on_close;
};

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  WebWindow(App& app, WindowOptions options, QWebEngineProfile* profile);
  ~WebWindow() override;

  const std::string& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  std::string page_url() const;

  // Leaves the minimised state, shows and focuses the window.
  void bring_to_front();
  void send_event(const std::string& name, const std::string& payload_json);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  App& app_;
  std::function<bool(WebWindow&)> on_close_;
  std::string label_;
  QWebEngineView* view_;
  Bridge* bridge_;
};

}  // namespace zorv_desktop
