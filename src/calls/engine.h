// The one call engine of the program: nothing of it exists until the first call command needs
// it; that command starts it (the audio thread, the session, the forwarder of call events) and
// it then lives until the process ends.
//
//   auto engine = std::make_shared<CallEngine>(CallEngine::Options{runtime, emit});
//   std::shared_ptr<CallSession> session = engine->get();   // starts it the first time
//
// Threads: every member may be called from any thread. The first get() blocks its thread (the
// main thread or a worker, whichever runs the first call command), and any other get() meanwhile,
// until the audio thread's first answer, with no limit; once started it costs one atomic read.
// Cancellation: nothing here awaits.
// Errors: none of its own; get() passes on what a start throws, and the next get() starts again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "session/call_session.h"
#include "zorv_rt/runtime.h"

namespace zorv_desktop {
class App;
}

namespace zorv_lib::calls {

using zorv_call::session::CallEvent;
using zorv_call::session::CallSession;

// Sends one event with its JSON text to every page of the program.
using EmitText = std::function<void(std::string_view event, std::string json)>;

class CallEngine {
 public:
  struct Options {
    // Where the commands' tasks, the forwarder and the session's tasks run.
    zorv_rt::Handle runtime;
    EmitText send;
    // Makes the session and its event channel; CallSession::start_engine when empty.
    std::function<CallSession::Started()> start;
  };
  explicit CallEngine(Options options);

  // The session, started first when no command started it yet. A start that ends abnormally
  // leaves nothing behind, and the next caller starts again.
  std::shared_ptr<CallSession> get();
  // Whether the engine was started (the exit leaves calls only then).
  bool started() const { return started_.load(std::memory_order_acquire); }
  const zorv_rt::Handle& runtime() const { return options_.runtime; }

 private:
  Options options_;
  std::once_flag once_;
  std::atomic<bool> started_{false};
  std::shared_ptr<CallSession> session_;  // written once, inside once_
};

// The program's engine: events go to every page of `app`.
std::shared_ptr<CallEngine> program_call_engine(zorv_desktop::App& app, zorv_rt::Handle runtime);

}  // namespace zorv_lib::calls
