// Closes a sign-in pop-up once it is back on the program's own callback page; the page itself
// posts its result to its opener. For the handler that opens windows from pages: call
// `on_page_loaded` from each such window's load-finished handler.
#pragma once

#include <QUrl>

#include <functional>

namespace zorv_lib::web_login {

// An address on host 127.0.0.1 whose path is exactly "/oidc/callback" (scheme, port and query
// not looked at).
bool is_oidc_callback(const QUrl& url);

// When `url` is the callback, asks for the window's close 1.5 s later (as its close button
// would); `request_close` runs on the main thread, and its failure is ignored.
void on_page_loaded(const QUrl& url, std::function<void()> request_close);

}  // namespace zorv_lib::web_login
