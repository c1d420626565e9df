/*
 * Shows a web page as a top-level window and ties the page to the application. The constructor
 * builds everything in order: window flags, colours, the page with its navigation guard and file
 * chooser, the channel and start-up scripts, and only then the address to load. After that, calls
 * run both ways: window events reach the owner's callbacks or go to the page as JSON through the
 * bridge, while page requests (a navigation, a new window, a file choice) go through the guarded
 * page to the callbacks or a dialog.
 */
#include "zorv_desktop/window.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeDatabase>
#include <QPalette>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <fmt/format.h>

#include "bridge.h"
#include "zorv_desktop/app.h"
#include "zorv_desktop/window_edges.h"

namespace zorv_desktop {
namespace {

// The folder a file chooser opens in: the one last chosen from, kept in the file `memory`,
// while it is still there; else the user's pictures folder for pictures only, the documents
// folder otherwise, or the home folder.
QString chooser_start_folder(const std::string& memory, bool pictures) {
  // An empty `memory` means no folder is remembered. A folder that has since been deleted fails
  // the isDir test and falls through to the standard ones.
  if (!memory.empty()) {
    QFile file(QString::fromStdString(memory));
    if (file.open(QIODevice::ReadOnly)) {
      auto kept = QString::fromUtf8(file.readAll()).trimmed();
      if (!kept.isEmpty() && QFileInfo(kept).isDir()) return kept;
    }
  }
  for (auto location : {pictures ? QStandardPaths::PicturesLocation : QStandardPaths::DocumentsLocation,
                        QStandardPaths::HomeLocation}) {
    auto folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  }
  return QDir::homePath();
}

// Whether a page accepts pictures only (".png", "image/png", "image/*").
bool pictures_only(const QStringList& accepted) {
  QMimeDatabase types;
  bool any = false;
  for (auto entry : accepted) {
    entry = entry.trimmed().toLower();
    if (entry.isEmpty()) continue;
    // The "x" gives the extension a file name to belong to: ".png" is looked up as "x.png" and
    // becomes "image/png". An unknown extension gets a general type that is not an image, so the
    // answer is then false.
    auto type = entry.startsWith('.') ? types.mimeTypeForFile("x" + entry, QMimeDatabase::MatchExtension).name() : entry;
    if (!type.startsWith("image/")) return false;
    any = true;
  }
  // Still false when the list is empty or holds only blanks: a page that accepts anything does not
  // count as pictures only.
  return any;
}

// Failure is silent, because a folder that cannot be remembered must not spoil the choice just
// made. QSaveFile replaces the old file only at commit, so a failed write leaves the earlier
// folder readable.
void remember_chooser_folder(const std::string& memory, const QString& folder) {
  if (memory.empty() || folder.isEmpty()) return;
  QSaveFile file(QString::fromStdString(memory));
  QDir().mkpath(QFileInfo(file.fileName()).absolutePath());
  if (file.open(QIODevice::WriteOnly)) {
    file.write(folder.toUtf8());
    file.commit();
  }
}

// The file-name patterns of a page's accepted types (".png", "image/png", "image/*").
QStringList accepted_patterns(const QStringList& accepted) {
  QMimeDatabase types;
  QStringList patterns;
  for (auto entry : accepted) {
    entry = entry.trimmed().toLower();
    if (entry.startsWith('.')) {
      patterns << "*" + entry;
    } else if (entry.endsWith("/*")) {
      for (const auto& type : types.allMimeTypes())
        if (type.name().startsWith(entry.chopped(1))) patterns << type.globPatterns();
    } else if (auto type = types.mimeTypeForName(entry); type.isValid()) {
      patterns << type.globPatterns();
    }
  }
  // A page that lists both ".png" and "image/png" yields "*.png" twice.
  patterns.removeDuplicates();
  return patterns;
}

// A page whose main-frame navigations the window's owner may refuse, and whose file chooser
// opens in the user's own folders and comes back to the folder last chosen from.
class GuardedPage : public QWebEnginePage {
 public:
  // `parent` is also the widget the file dialog opens over, found again through parent() in
  // chooseFiles. An empty `allow` refuses nothing.
  GuardedPage(QWebEngineProfile* profile, QWidget* parent, std::function<bool(const QUrl&)> allow,
              std::string chooser_memory)
      : QWebEnginePage(profile, parent), allow_(std::move(allow)), chooser_memory_(std::move(chooser_memory)) {}

 protected:
  // Frames inside the page are not put to `allow_`; they go straight to the base class.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
    if (is_main_frame && allow_ && !allow_(url)) return false;
    return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
  }

  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files, const QStringList& accepted) override {
    auto patterns = accepted_patterns(accepted);
    QFileDialog dialog(qobject_cast<QWidget*>(parent()));
    dialog.setObjectName("zorv-file-chooser");
    dialog.setDirectory(chooser_start_folder(chooser_memory_, pictures_only(accepted)));
    switch (mode) {
      case FileSelectOpen:
        dialog.setWindowTitle("Choose a file");
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
      case FileSelectOpenMultiple:
        dialog.setWindowTitle("Choose files");
        dialog.setFileMode(QFileDialog::ExistingFiles);
        break;
      case FileSelectUploadFolder:
        dialog.setWindowTitle("Choose a folder");
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        break;
      case FileSelectSave:
        dialog.setWindowTitle("Save");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Only the name is taken from the page's suggestion, so the dialog stays in the folder set
        // above.
        if (!old_files.isEmpty()) dialog.selectFile(QFileInfo(old_files.first()).fileName());
        break;
    }
    // A folder choice has no file names to filter. The second filter lets the user pick a file
    // outside the accepted types, so the filter is a help and not a check.
    if (!patterns.isEmpty() && mode != FileSelectUploadFolder)
      dialog.setNameFilters({"Accepted files (" + patterns.join(' ') + ")", "All files (*)"});
    // An empty list tells the engine that nothing was chosen; the remembered folder then stays as
    // it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    auto chosen = dialog.selectedFiles();
    // The folder the choice lies in: a full path typed in goes elsewhere than the one shown.
    remember_chooser_folder(chooser_memory_, QFileInfo(chosen.first()).absolutePath());
    return chosen;
  }

 private:
  std::function<bool(const QUrl&)> allow_;
  std::string chooser_memory_;
};

// The script runs before the page's own scripts and in the same world, so what it defines is
// visible to them. Frames inside the page do not get it.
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

// `options` is the constructor's own copy, so callbacks can be moved out of it; each one is tested
// before its move, since a moved-from function must not be asked whether it is set.
WebWindow::WebWindow(App& app, WindowOptions options, QWebEngineProfile* profile)
    : app_(app),
      on_close_(std::move(options.on_close)),
      on_moved_(std::move(options.on_moved)),
      label_(options.label),
      view_(new QWebEngineView(this)) {
  // The resizer takes this window as its QObject parent and is deleted with it.
  if (!options.decorations) {
    setWindowFlag(Qt::FramelessWindowHint);
    // Without the window manager's frame the page covers the edges: they are caught before it.
    edges_ = new EdgeResizer(*this);
  }
  if (options.always_on_top) setWindowFlag(Qt::WindowStaysOnTopHint);
  // The first frames show this colour, not white, until the page paints.
  if (!options.background.empty()) {
    QColor colour(QString::fromStdString(options.background));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    setPalette(palette);
    setAutoFillBackground(true);
    view_->setPalette(palette);
    view_->setAutoFillBackground(true);
  }
  setWindowTitle(QString::fromStdString(options.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  // The view is the page's parent, and the page in turn is the parent of the channel and is handed
  // to the bridge, so the view must exist before them.
  auto* page = new GuardedPage(profile, view_, std::move(options.allow_navigation), options.file_chooser_memory);
  if (!options.background.empty()) page->setBackgroundColor(QColor(QString::fromStdString(options.background)));
  if (options.on_new_window)
    connect(page, &QWebEnginePage::newWindowRequested,
            [this, handler = std::move(options.on_new_window)](QWebEngineNewWindowRequest& request) {
              handler(*this, request);
            });
  if (options.on_title)
    connect(page, &QWebEnginePage::titleChanged, [this, handler = std::move(options.on_title)](const QString& title) {
      handler(*this, title.toStdString());
    });
  auto* channel = new QWebChannel(page);
  bridge_ = new Bridge(app, label_, page);
  channel->registerObject("zorv", bridge_);
  page->setWebChannel(channel);
  // Scripts must be in the collection before setUrl below, or the first document could be created
  // without them.
  page->scripts().insert(main_frame_script("zorv-bridge", bridge_script()));
  if (!options.user_script.empty())
    page->scripts().insert(main_frame_script("zorv-init", QString::fromStdString(options.user_script)));
  view_->setPage(page);

  // The image reads the option's buffer in place, four bytes to a pixel, so the buffer must hold
  // width × height × 4 bytes: 4096 for a 32 × 32 icon.
  if (options.icon_rgba && options.icon_width && options.icon_height) {
    QImage image(options.icon_rgba->data(), static_cast<int>(options.icon_width), static_cast<int>(options.icon_height),
                 QImage::Format_RGBA8888);
    setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  resize(options.width, options.height);
  // One limit is enough; the other, left at 0, sets no minimum in its direction.
  if (options.min_width || options.min_height) setMinimumSize(options.min_width, options.min_height);
  // This needs the size set by resize above. On a free area of 1920 × 1080 at the origin, an 800 ×
  // 600 window goes to (959 - 399, 539 - 299) = (560, 240).
  if (options.center)
    if (auto* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  view_->setUrl(QUrl(QString::fromStdString(options.url)));
  if (options.visible) show();
}

// Uses `app_`, so the application object must outlive its windows.
WebWindow::~WebWindow() { app_.forget_window(label_); }

bool WebWindow::event(QEvent* event) {
  // A change of the window's flags replaces its native window: the edges follow the new one.
  if (edges_ && (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)) edges_->follow(windowHandle());
  return QWidget::event(event);
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (on_moved_) on_moved_(*this);
}

// The page follows the window's state however it changed (its own controls, the window
// manager's keys or menu, a double click on its strip).
void WebWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Title and palette changes made in the constructor also arrive here, before `bridge_` is set;
  // this return keeps them away from send_event.
  if (event->type() != QEvent::WindowStateChange) return;
  send_event(std::string(kWindowStateEvent), fmt::format(R"({{"maximized":{},"minimized":{},"fullscreen":{}}})",
                                                         isMaximized(), isMinimized(), isFullScreen()));
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_moved_) on_moved_(*this);
}

void WebWindow::set_overlay_icon(std::optional<std::vector<std::uint8_t>> rgba, std::uint32_t, std::uint32_t) {
  overlay_icon_ = std::move(rgba);
}

// `visible` has to be read before the flag changes, so that a hidden window is not shown by the
// call. The new native window reaches the edge resizer through event().
void WebWindow::set_always_on_top(bool on) {
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
  bool visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);  // re-creates the native window, which hides it
  if (visible) show();
}

// True means the script was handed to the page, not that it ran well: it runs later, and its
// result is dropped.
bool WebWindow::run_script(const std::string& script) {
  auto* page = view_->page();
  if (!page) return false;
  page->runJavaScript(QString::fromStdString(script));
  return true;
}

// The owner's callback decides: false keeps the window open, and without a callback the window
// closes.
void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_close_ && !on_close_(*this)) return event->ignore();
  event->accept();
}

std::string WebWindow::page_url() const { return view_->page()->url().toString().toStdString(); }

// Only the minimized bit is cleared, so a maximized window comes back maximized.
void WebWindow::bring_to_front() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// The payload must already be valid JSON text; nothing here checks or escapes it.
void WebWindow::send_event(const std::string& name, const std::string& payload_json) {
  emit bridge_->event(QString::fromStdString(name), QString::fromStdString(payload_json));
}

}  // namespace zorv_desktop
