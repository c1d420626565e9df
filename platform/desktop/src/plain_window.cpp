/*
 * Shows frames of pixels handed to it in a plain Qt window and passes raw input on. present copies
 * a frame into frame_ and asks for a repaint, which paintEvent later draws over black. event gives
 * mouse, wheel and key events to input_ before Qt's own handling, and an accepted close takes the
 * window out of the App and schedules its deletion.
 */
#include "zorv_desktop/plain_window.h"

#include <QCloseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zorv_desktop/app.h"

namespace zorv_desktop {

PlainWindow::PlainWindow(App& app, PlainWindowOptions options) : app_(app), label_(std::move(options.label)) {
  setTitle(QString::fromStdString(options.title));
  resize(options.width, options.height);
}

PlainWindow::~PlainWindow() {
  // After a close this is the second call for the same window, so forget_plain_window must accept
  // one it has already dropped.
  app_.forget_plain_window(label_, this);
  for (auto& handler : destroyed_) handler();
}

void PlainWindow::present(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  if (frame_.width() != int(width) || frame_.height() != int(height))
    frame_ = QImage(int(width), int(height), QImage::Format_RGB32);
  frame_.fill(Qt::black);
  // A short buffer fills what it can and the rest stays black: 4 by 3 with 40 bytes gives 10
  // pixels, two full rows and 2 pixels of the third.
  const size_t count = std::min(pixels.size() / 4, size_t(width) * height);
  for (uint32_t row = 0; size_t(row) * width < count; ++row) {
    auto* line = reinterpret_cast<uint32_t*>(frame_.scanLine(int(row)));
    const uint8_t* p = pixels.data() + size_t(row) * width * 4;
    const size_t n = std::min<size_t>(width, count - size_t(row) * width);
    // The bytes come as blue, green, red and an ignored fourth: 0x10, 0x20, 0x30 become
    // 0xff302010.
    for (size_t i = 0; i < n; ++i, p += 4) line[i] = 0xff000000u | p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  frame_.setDevicePixelRatio(devicePixelRatio());
  update();
}

void PlainWindow::set_full_screen(bool on) {
  if (on == is_full_screen()) return;
  if (on)
    showFullScreen();
  else
    showNormal();
}

void PlainWindow::set_always_on_top(bool on) { setFlag(Qt::WindowStaysOnTopHint, on); }

uint32_t PlainWindow::inner_width() const { return uint32_t(std::lround(width() * devicePixelRatio())); }
uint32_t PlainWindow::inner_height() const { return uint32_t(std::lround(height() * devicePixelRatio())); }

bool PlainWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      if (input_) input_(*event);
      break;
    default:
      break;
  }
  // The base class runs first because handling a close event is what settles isAccepted.
  const bool handled = QRasterWindow::event(event);
  // Closed by anyone (the window manager, the program): the window goes for good.
  if (event->type() == QEvent::Close && event->isAccepted()) {
    app_.forget_plain_window(label_, this);
    // Deletion waits for the event loop, as the object is still inside its own event call.
    deleteLater();
  }
  return handled;
}

void PlainWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(QRect(QPoint(0, 0), size()), Qt::black);
  if (!frame_.isNull()) painter.drawImage(QPoint(0, 0), frame_);
}

}  // namespace zorv_desktop
