#include "zorv_desktop/window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "bridge.h"
#include "zorv_desktop/app.h"

namespace zorv_desktop {
namespace {

QWebEngineScript main_frame_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

WebWindow::WebWindow(App& app, WindowOptions options, QWebEngineProfile* profile)
    : app_(app), on_close_(std::move(options.on_close)), label_(options.label), view_(new QWebEngineView(this)) {
  if (!options.decorations) setWindowFlag(Qt::FramelessWindowHint);
  setWindowTitle(QString::fromStdString(options.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  auto* page = new QWebEnginePage(profile, view_);
  auto* channel = new QWebChannel(page);
  bridge_ = new Bridge(app, label_, page);
  channel->registerObject("zorv", bridge_);
  page->setWebChannel(channel);
  page->scripts().insert(main_frame_script("zorv-bridge", bridge_script()));
  if (!options.user_script.empty())
    page->scripts().insert(main_frame_script("zorv-init", QString::fromStdString(options.user_script)));
  view_->setPage(page);

  if (options.icon_rgba && options.icon_width && options.icon_height) {
    QImage image(options.icon_rgba->data(), static_cast<int>(options.icon_width), static_cast<int>(options.icon_height),
                 QImage::Format_RGBA8888);
    setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  resize(options.width, options.height);
  if (options.min_width || options.min_height) setMinimumSize(options.min_width, options.min_height);
  if (options.center)
    if (auto* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  view_->setUrl(QUrl(QString::fromStdString(options.url)));
  if (options.visible) show();
}

WebWindow::~WebWindow() { app_.forget_window(label_); }

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_close_ && !on_close_(*this)) return event->ignore();
  event->accept();
}

std::string WebWindow::page_url() const { return view_->page()->url().toString().toStdString(); }

void WebWindow::bring_to_front() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void WebWindow::send_event(const std::string& name, const std::string& payload_json) {
  emit bridge_->event(QString::fromStdString(name), QString::fromStdString(payload_json));
}

}  // namespace zorv_desktop
