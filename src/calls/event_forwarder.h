// The forwarder of call events: the one reader of the session's event channel, which sends
// every event to the pages as "zorv://call" with its JSON object, in the order they were queued.
//
// Threads: the forwarder runs on the runtime and calls `emit` there (the program's emit posts to
// the main thread); it never blocks. spawn_event_forwarder from any thread.
// Cancellation: an abort ends the forwarder at its next wait for an event; events still queued
// are not sent.
// Errors: none.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "calls/engine.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace zorv_lib::calls {

// Runs until the channel is closed and drained. What the emission does with an event is not
// its concern: nothing is logged or retried.
boost::asio::awaitable<void> forward_call_events(EmitText emit, zorv_rt::mpsc::UnboundedReceiver<CallEvent> events);

// Starts the forwarder on `runtime` and lets it go: nobody awaits or stops it.
void spawn_event_forwarder(const zorv_rt::Handle& runtime, boost::asio::awaitable<void> forwarder);

}  // namespace zorv_lib::calls
