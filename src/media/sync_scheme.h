// The handler of the sync scheme (sync_request.h): each request fetched from the homeserver on a
// thread of its own, so that a poll the page gave up on (a network change, a sign-out), which
// holds its thread until the server answers or its time is up, never holds up the next one; its
// answer is handed to the page when it is a 200, and an empty one is held back while there is
// time (sync_hold.h). Anything else fails the request, and the page asks the homeserver itself,
// which gives it the real status and body.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <memory>
#include <string>

#include "media/media_fetch.h"
#include "media/sync_hold.h"

namespace zorv_lib::media {

class SyncSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  // Each poll's time limit follows from its own timeout; the limits' other bounds hold as given.
  explicit SyncSchemeHandler(std::string page_origin, FetchLimits limits = {});

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::string page_origin_;
  FetchLimits limits_;
  // Shared with the requests' threads, which may outlive the handler.
  std::shared_ptr<SyncHold> hold_;
};

}  // namespace zorv_lib::media
