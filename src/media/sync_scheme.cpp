/*
 * Carries each sync poll from the web engine to the homeserver and back. A request is read and
 * checked in the engine's call, fetched on a detached thread through the shared hold, and answered
 * by a task posted to the main thread. The job may vanish while the fetch runs: a shared flag
 * tells the fetching thread, a guarded pointer the answering task.
 */
#include "media/sync_scheme.h"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineUrlRequestJob>

#include <atomic>
#include <memory>
#include <thread>

#include "lib/log.h"
#include "media/sync_request.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::media {

SyncSchemeHandler::SyncSchemeHandler(std::string page_origin, FetchLimits limits)
    : page_origin_(std::move(page_origin)), limits_(limits), hold_(std::make_shared<SyncHold>()) {}

void SyncSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const auto headers = job->requestHeaders();
  // The request is checked through views only, so these strings have to be locals that live until
  // sync_request returns; what it returns owns its text.
  const auto authorization = headers.value("Authorization").toStdString();
  const auto meant_for = headers.value("Zorv-Homeserver").toStdString();
  const auto url = job->requestUrl().toString(QUrl::FullyEncoded).toStdString();
  const auto initiator = job->initiator().toString(QUrl::FullyEncoded).toStdString();
  const auto method = job->requestMethod().toStdString();
  auto request = sync_request({.url = url,
                               .initiator = initiator,
                               .method = method,
                               .authorization = headers.contains("Authorization") ? std::optional<std::string_view>(authorization)
                                                                                   : std::nullopt,
                               .homeserver = headers.contains("Zorv-Homeserver") ? std::optional<std::string_view>(meant_for)
                                                                                 : std::nullopt},
                              page_origin_);
  if (!request) {
    log("zorv_lib::media")->warn("a sync request was refused: {}", request.error());
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // A copy for this request: the handler's own limits serve the other polls too, each with its own
  // time limit.
  FetchLimits limits = limits_;
  limits.time_limit = request->time_limit;
  QPointer<QWebEngineUrlRequestJob> waiting(job);
  // Set on the main thread when the page lets go of the request, read by its thread between asks.
  auto gone = std::make_shared<std::atomic_bool>(false);
  QObject::connect(job, &QObject::destroyed, [gone] { gone->store(true); });
  // Captures no `this`, only copies and shared pointers. The job goes along as a guarded pointer
  // that must not be used on this thread, only handed on to the main one.
  std::thread([request = std::move(*request), limits, waiting, gone, hold = hold_] {
    auto fetched = hold->answer(request, limits, fetch_media, *gone);
    // Answered on the main thread, where the jobs live.
    zorv_desktop::App::post([fetched = std::move(fetched), waiting] {
      // The page gave up meanwhile (an abort, a closed window): nobody waits for the answer.
      if (!waiting) return;
      // An answer with another status fails the job just as a fetch error does, only without a log
      // line.
      if (!fetched || fetched->status != 200) {
        if (!fetched) log("zorv_lib::media")->debug("a sync went to the page's own request: {}", fetched.error());
        waiting->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
      }
      // The job is the buffer's parent, so the body lives as long as the job may read it and is
      // deleted with it. setData copies the bytes, as `fetched` goes when this task ends.
      auto* body = new QBuffer(waiting.data());
      body->setData(reinterpret_cast<const char*>(fetched->body.data()), static_cast<qsizetype>(fetched->body.size()));
      waiting->reply(QByteArray::fromStdString(fetched->content_type.value_or("application/json")), body);
    });
  }).detach();
}

}  // namespace zorv_lib::media
