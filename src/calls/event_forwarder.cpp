/*
 * Turns call events into JSON text and hands them to the sender one by one, until the channel
 * yields nothing more.
 */
#include "calls/event_forwarder.h"

#include "calls/event_json.h"

namespace zorv_lib::calls {

boost::asio::awaitable<void> forward_call_events(EmitText emit, zorv_rt::mpsc::UnboundedReceiver<CallEvent> events) {
  while (auto event = co_await events.recv()) emit(kCallEventName, call_event_json(*event));
}

void spawn_event_forwarder(const zorv_rt::Handle& runtime, boost::asio::awaitable<void> forwarder) {
  runtime.spawn(std::move(forwarder), "call event forwarder").detach();
}

}  // namespace zorv_lib::calls
