/*
 * Starts the call session on demand and hands the same one to every caller. get() tries the atomic
 * flag first and goes through call_once only while that flag is unset.
 */
#include "calls/engine.h"

#include "calls/event_forwarder.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::calls {

CallEngine::CallEngine(Options options) : options_(std::move(options)) {
  if (!options_.start) options_.start = [] { return CallSession::start_engine(); };
}

std::shared_ptr<CallSession> CallEngine::get() {
  if (started()) return session_;
  std::call_once(once_, [this] {
    auto started = options_.start();
    // The forwarder runs before any command sees the session, so no event is made without it.
    spawn_event_forwarder(options_.runtime, forward_call_events(options_.send, std::move(started.events)));
    session_ = std::move(started.session);
    // Stored last, with release, to pair with the acquire load in started(): a thread that sees
    // true also sees the finished session_.
    started_.store(true, std::memory_order_release);
  });
  return session_;
}

// `send` keeps a reference to `app`, which must therefore outlive the engine and the forwarder's
// copy of `send`.
std::shared_ptr<CallEngine> program_call_engine(zorv_desktop::App& app, zorv_rt::Handle runtime) {
  return std::make_shared<CallEngine>(CallEngine::Options{
      .runtime = runtime,
      .send = [&app](std::string_view event, std::string json) { app.emit_event_text(event, std::move(json)); },
      .start = {}});
}

}  // namespace zorv_lib::calls
