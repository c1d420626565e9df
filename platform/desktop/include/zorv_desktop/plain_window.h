// A plain native window of the application, without a webview: its client area shows a frame
// buffer of 32-bit pixels that its owner fills, and its owner sees its mouse and key input.
// Known by its label, like the web windows, in a registry of its own.
//
// Threading: the main thread only (made, driven, destroyed there).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QImage>
#include <QRasterWindow>

namespace zorv_desktop {

class App;

struct PlainWindowOptions {
  std::string label;
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
};

class PlainWindow : public QRasterWindow {
  Q_OBJECT
 public:
  PlainWindow(App& app, PlainWindowOptions options);
  ~PlainWindow() override;

  const std::string& label() const { return label_; }

  // Sees every mouse, wheel and key event before the window's own handling.
  void set_input_handler(std::function<void(QEvent&)> handler) { input_ = std::move(handler); }
  // Called once the window is destroyed, whoever closed it.
  void on_destroyed(std::function<void()> handler) { destroyed_.push_back(std::move(handler)); }

  // Shows `width` x `height` physical pixels of 4 bytes (blue, green, red, unused), rows from
  // the top; fewer bytes than that leave the rest black.
  void present(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height);

  bool is_full_screen() const { return windowStates() & Qt::WindowFullScreen; }
  void set_full_screen(bool on);
  void set_always_on_top(bool on);
  // The client area in physical pixels.
  uint32_t inner_width() const;
  uint32_t inner_height() const;
  double scale_factor() const { return devicePixelRatio(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  App& app_;
  std::string label_;
  std::function<void(QEvent&)> input_;
  std::vector<std::function<void()>> destroyed_;
  QImage frame_;  // 0xffRRGGBB words, physical pixels
};

}  // namespace zorv_desktop
