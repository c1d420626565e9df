// The window "web-login": its own off-the-record profile (no cookie or storage of a login
// outlives it), the caller's script in every main-frame document, the hand-back navigation
// caught and cancelled. It carries no page bridge, so its pages reach no native command.
// Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "web_login/cookie_jar.h"
#include "web_login/web_login.h"

class QWebEngineProfile;
class QWebEngineView;

namespace zorv_lib::web_login {

class LoginWindow : public QWidget {
 public:
  // Called once: the answer's JSON text, nothing for no result, or an error text.
  using Finish = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

  LoginWindow(WebLogin login, QUrl url, Finish on_finish);
  ~LoginWindow() override;

  // The open login window, if any.
  static LoginWindow* current();

  // Sets the initial cookies and opens the address; on failure the window is gone.
  void begin();
  // Ends the login without a result and destroys the window (a newer login replaces it).
  void end_without_result();

  void hand_back(std::optional<QString> fragment);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void finish(std::expected<std::optional<std::string>, std::string> outcome);
  std::string result_with_cookies(const std::string& payload) const;

  WebLogin login_;
  QUrl url_;
  Finish finish_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* view_ = nullptr;
  CookieJar jar_;
  bool handing_back_ = false;
};

}  // namespace zorv_lib::web_login
