#include "web_login/login_window.h"

#include <QCloseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zorv_lib::web_login {
namespace {

LoginWindow* g_current = nullptr;

// Catches the hand-back navigation of the main frame and cancels it, whatever it carries.
class HandBackPage : public QWebEnginePage {
 public:
  HandBackPage(QWebEngineProfile* profile, LoginWindow* window) : QWebEnginePage(profile, window), window_(window) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || url.host() != QString::fromUtf8(kHandBackHost.data(), kHandBackHost.size())) return true;
    std::optional<QString> fragment;
    if (url.hasFragment()) fragment = url.fragment(QUrl::FullyEncoded);
    // Out of the engine's call before the window may be destroyed.
    QMetaObject::invokeMethod(window_, [window = window_, fragment] { window->hand_back(fragment); }, Qt::QueuedConnection);
    return false;
  }

 private:
  LoginWindow* window_;
};

std::optional<std::string> cookie_error(const InitialCookie& c) {
  auto bad = [](const std::string& s, std::string_view forbidden) {
    return s.find_first_of(forbidden) != std::string::npos ||
           std::ranges::any_of(s, [](char ch) { return static_cast<unsigned char>(ch) < 0x20; });
  };
  if (c.name.empty() || bad(c.name, ";=, ") || bad(c.value, ";") || c.domain.empty() || bad(c.domain, "; /"))
    return "the cookie " + c.name + " could not be set";
  return std::nullopt;
}

}  // namespace

LoginWindow* LoginWindow::current() { return g_current; }

LoginWindow::LoginWindow(WebLogin login, QUrl url, Finish on_finish)
    : login_(std::move(login)), url_(std::move(url)), finish_(std::move(on_finish)) {
  g_current = this;
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QString::fromUtf8(kWindowLabel.data(), kWindowLabel.size()));
  setWindowTitle(QString::fromStdString(login_.title));
  resize(480, 720);
  profile_ = new QWebEngineProfile(this);  // off the record
  if (login_.user_agent) profile_->setHttpUserAgent(QString::fromStdString(*login_.user_agent));
  auto* store = profile_->cookieStore();
  QObject::connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& c) { jar_.added(c); });
  QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& c) { jar_.removed(c); });

  auto* page = new HandBackPage(profile_, this);
  QWebEngineScript script;
  script.setName(QStringLiteral("web-login"));
  script.setSourceCode(QString::fromStdString(login_.script));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  QObject::connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    // A hidden window that cannot load its page would otherwise wait, unseen, for ever.
    if (!ok && login_.hidden && finish_) finish(std::unexpected(std::string("the login page could not be loaded")));
  });
  view_ = new QWebEngineView(this);
  view_->setPage(page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
}

LoginWindow::~LoginWindow() {
  if (g_current == this) g_current = nullptr;
  if (finish_) std::exchange(finish_, nullptr)(std::optional<std::string>());
  // The page goes before its profile. The profile goes here, not with the other children: as
  // it ends, its store reports its cookies removed, and the jar that hears it must still exist.
  auto* page = view_->page();
  delete view_;
  view_ = nullptr;
  delete page;
  QObject::disconnect(profile_->cookieStore(), nullptr, this, nullptr);
  delete profile_;
  profile_ = nullptr;
}

void LoginWindow::begin() {
  for (const auto& c : login_.initial_cookies) {
    if (auto error = cookie_error(c)) return finish(std::unexpected(*error));
    QNetworkCookie cookie(QByteArray::fromStdString(c.name), QByteArray::fromStdString(c.value));
    cookie.setDomain(QString::fromStdString(c.domain));
    cookie.setPath(QString::fromStdString(c.path));
    cookie.setSecure(c.secure);
    cookie.setHttpOnly(c.http_only);
    profile_->cookieStore()->setCookie(cookie);
    jar_.added(cookie);
  }
  if (!login_.hidden) show();
  view_->page()->setUrl(url_);
}

void LoginWindow::end_without_result() { finish(std::optional<std::string>()); }

void LoginWindow::closeEvent(QCloseEvent* event) {
  if (finish_) std::exchange(finish_, nullptr)(std::optional<std::string>());
  event->accept();
}

void LoginWindow::hand_back(std::optional<QString> fragment) {
  if (!finish_ || handing_back_) return;  // a second hand-back sends nothing
  handing_back_ = true;
  std::optional<std::string> text;
  if (fragment) text = fragment->toStdString();
  auto payload = hand_back_payload(text);
  auto complete = [this, payload] {
    if (finish_) finish(std::optional(result_with_cookies(payload)));
  };
  // The store reports cookies a moment after the engine took them: a cookie the page has just
  // been given may not have been reported yet when it hands back, so give it that moment.
  auto result = nlohmann::json::parse(result_with_cookies(payload));
  bool all_there = std::ranges::all_of(login_.cookies, [&](const WantedCookie& c) { return result.contains(c.id); });
  if (all_there) return complete();
  QTimer::singleShot(500, this, complete);
}

// Every end of a login lands here: answer once, then the window goes.
void LoginWindow::finish(std::expected<std::optional<std::string>, std::string> outcome) {
  if (finish_) std::exchange(finish_, nullptr)(std::move(outcome));
  if (g_current == this) g_current = nullptr;
  hide();
  deleteLater();
}

std::string LoginWindow::result_with_cookies(const std::string& payload) const {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  nlohmann::json result = parsed.is_object() ? parsed : nlohmann::json::object();
  for (const auto& wanted : login_.cookies) {
    if (result.contains(wanted.id)) continue;
    QUrl address = url_;
    if (wanted.domain) {
      std::string domain = *wanted.domain;
      domain.erase(0, domain.find_first_not_of('.'));
      address = QUrl(QString::fromStdString("https://" + domain + "/"), QUrl::StrictMode);
    }
    if (!address.isValid() || address.host().isEmpty()) continue;
    for (const auto& cookie : jar_.for_url(address)) {
      if (cookie.name().toStdString() != wanted.name) continue;
      result[wanted.id] = cookie.value().toStdString();
      break;
    }
  }
  return result.dump();
}

}  // namespace zorv_lib::web_login
