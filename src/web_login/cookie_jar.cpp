/*
 * Keeps at most one cookie for each name, domain and path, and picks those that fit an address by
 * domain, path, scheme and expiry. Adding drops the earlier cookie of the same identity first, so
 * a new value replaces the old one.
 */
#include "web_login/cookie_jar.h"

#include <QDateTime>

#include <algorithm>

namespace zorv_lib::web_login {
namespace {

// With a leading dot the domain covers the bare host and its subdomains: ".b.test" fits "b.test"
// and "a.b.test" but not "ab.test".
bool domain_matches(const QString& cookie_domain, const QString& host) {
  if (cookie_domain.startsWith('.')) {
    QString bare = cookie_domain.mid(1);
    return host.compare(bare, Qt::CaseInsensitive) == 0 || host.endsWith(cookie_domain, Qt::CaseInsensitive);
  }
  return host.compare(cookie_domain, Qt::CaseInsensitive) == 0;
}

bool path_matches(const QString& cookie_path, const QString& request_path) {
  QString path = cookie_path.isEmpty() ? QStringLiteral("/") : cookie_path;
  if (request_path == path) return true;
  if (!request_path.startsWith(path)) return false;
  // The prefix must end at a segment border: "/a" fits "/a/b", not "/ab". The index is in range
  // because equal paths returned above.
  return path.endsWith('/') || request_path.at(path.size()) == '/';
}

}  // namespace

void CookieJar::added(const QNetworkCookie& cookie) {
  removed(cookie);
  cookies_.append(cookie);
}

void CookieJar::removed(const QNetworkCookie& cookie) {
  cookies_.removeIf([&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
}

QList<QNetworkCookie> CookieJar::for_url(const QUrl& url) const {
  QList<QNetworkCookie> found;
  QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
  auto now = QDateTime::currentDateTimeUtc();
  for (const auto& cookie : cookies_) {
    if (!domain_matches(cookie.domain(), url.host())) continue;
    if (!path_matches(cookie.path(), path)) continue;
    if (cookie.isSecure() && url.scheme() != "https") continue;
    if (!cookie.isSessionCookie() && cookie.expirationDate() <= now) continue;
    found.append(cookie);
  }
  // Stable, so cookies with equally long paths stay in the order they were added.
  std::stable_sort(found.begin(), found.end(),
                   [](const QNetworkCookie& a, const QNetworkCookie& b) { return a.path().size() > b.path().size(); });
  return found;
}

}  // namespace zorv_lib::web_login
