#include "web_login/oidc_callback.h"

#include <QTimer>

namespace zorv_lib::web_login {

bool is_oidc_callback(const QUrl& url) {
  return url.host() == QStringLiteral("127.0.0.1") && url.path() == QStringLiteral("/oidc/callback");
}

void on_page_loaded(const QUrl& url, std::function<void()> request_close) {
  if (!is_oidc_callback(url)) return;
  // A timer of the main loop rather than a sleeping thread: the close request is made there.
  QTimer::singleShot(1500, [request_close = std::move(request_close)] { request_close(); });
}

}  // namespace zorv_lib::web_login
