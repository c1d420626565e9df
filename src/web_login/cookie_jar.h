// The cookies of the login window's profile as its cookie store reports them, and the ones a
// request to an address would carry (the store itself offers no query).
#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QUrl>

namespace zorv_lib::web_login {

class CookieJar {
 public:
  void added(const QNetworkCookie& cookie);
  void removed(const QNetworkCookie& cookie);
  // Cookies that a request to `url` would carry, longest path first.
  QList<QNetworkCookie> for_url(const QUrl& url) const;

 private:
  QList<QNetworkCookie> cookies_;
};

}  // namespace zorv_lib::web_login
