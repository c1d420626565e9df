/*
 * Steps a connection state machine that owns at most one stream at a time. An input that fits the
 * current state moves it on, and a stream the state gives up goes back to the caller; an input
 * that does not fit is returned whole and changes nothing. The step does no network work itself:
 * the caller opens and closes streams and reports the results as further inputs.
 */
#include "client/lifecycle.h"

#include "client/signal_stream.h"
#include "zorv_rt/log.h"

namespace livekit::signal_client {

using S = SignalLifecycleStateKind;
using I = SignalLifecycleInputKind;

// The header only forward-declares SignalStream, but a unique_ptr needs the complete type to
// delete it. The special members of these three structs are therefore defaulted here, after
// signal_stream.h is included, and not in the header.
SignalLifecycleState::SignalLifecycleState() = default;
SignalLifecycleState::SignalLifecycleState(SignalLifecycleState&&) noexcept = default;
SignalLifecycleState& SignalLifecycleState::operator=(SignalLifecycleState&&) noexcept = default;
SignalLifecycleState::~SignalLifecycleState() = default;

SignalLifecycleInput::SignalLifecycleInput(SignalLifecycleInputKind k) : kind(k) {}
SignalLifecycleInput::SignalLifecycleInput(SignalLifecycleInputKind k, SignalTransport t) : kind(k), transport(std::move(t)) {}
SignalLifecycleInput::SignalLifecycleInput(SignalLifecycleInput&&) noexcept = default;
SignalLifecycleInput& SignalLifecycleInput::operator=(SignalLifecycleInput&&) noexcept = default;
SignalLifecycleInput::~SignalLifecycleInput() = default;

SignalLifecycleOutcome::SignalLifecycleOutcome() = default;
SignalLifecycleOutcome::SignalLifecycleOutcome(SignalLifecycleOutcome&&) noexcept = default;
SignalLifecycleOutcome::~SignalLifecycleOutcome() = default;

std::string debug_text(const SignalLifecycleState& state) {
  switch (state.kind) {
    case S::Connecting: return "Connecting";
    case S::Connected: return "Connected(SignalStream)";
    // The text shows which half of a reconnect the state is in, which the kind alone does not
    // tell.
    case S::Reconnecting: return state.transport ? "Reconnecting(Some(SignalStream))" : "Reconnecting(None)";
    case S::Offline: return "Offline";
    case S::Disconnecting: return "Disconnecting";
    case S::Closed: return "Closed";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "?";
}

std::string debug_text(const SignalLifecycleInput& input) {
  switch (input.kind) {
    case I::ConnectComplete: return "ConnectComplete(SignalStream)";
    case I::ConnectFailed: return "ConnectFailed";
    case I::Reconnect: return "Reconnect";
    case I::ReconnectComplete: return "ReconnectComplete(SignalStream)";
    case I::ReconnectFailed: return "ReconnectFailed";
    case I::Reconnected: return "Reconnected";
    case I::TransportFailed: return "TransportFailed";
    case I::Close: return "Close";
    case I::CloseComplete: return "CloseComplete";
  }
  return "?";
}

namespace SignalLifecycle {

// The input is taken by value, so a transport inside it is either moved into the state, returned
// in `refused`, or destroyed on return when the accepted step has no use for it.
SignalLifecycleOutcome apply(SignalLifecycleState& state, SignalLifecycleInput input) {
  SignalLifecycleOutcome out;
  // Read once before any step runs, since a step may move the transport out or in.
  const bool has_t = state.transport != nullptr;
  // Moves the state to `next`, taking its transport out when `hand_back`, putting the
  // input's transport in when `take_input`.
  auto step = [&](S next, bool hand_back, bool take_input) {
    // Handing back comes before taking in, so a step with both flags would return the old stream
    // and not the new one. The move leaves state.transport null.
    if (hand_back) out.handed_back = std::move(state.transport);
    if (take_input) state.transport = std::move(input.transport);
    state.kind = next;
    out.accepted = true;
  };
  switch (state.kind) {
    case S::Connecting:
      if (input.kind == I::ConnectComplete) step(S::Connected, false, true);
      else if (input.kind == I::ConnectFailed) step(S::Closed, false, false);
      break;
    case S::Connected:
      // The three ways out of Connected hand the stream back, so the caller chooses when to
      // release it; dropping it here would end it on the spot.
      if (input.kind == I::Reconnect) step(S::Reconnecting, true, false);
      else if (input.kind == I::TransportFailed) step(S::Offline, true, false);
      else if (input.kind == I::Close) step(S::Disconnecting, true, false);
      break;
    case S::Reconnecting:
      // Reconnecting has two halves, told apart by the transport. Without one, ReconnectComplete
      // brings it in and the kind stays the same; with one, Reconnected confirms it. From Offline,
      // the inputs Reconnect, ReconnectComplete, Reconnected end in Connected, while a Reconnected
      // that comes before the stream is refused.
      if (!has_t) {
        if (input.kind == I::ReconnectComplete) step(S::Reconnecting, false, true);
        else if (input.kind == I::ReconnectFailed) step(S::Offline, false, false);
        else if (input.kind == I::Close) step(S::Disconnecting, false, false);
      } else {
        // The new stream is already held here, so failing or closing has to hand it back, unlike
        // in the half above.
        if (input.kind == I::Reconnected) step(S::Connected, false, false);
        else if (input.kind == I::ReconnectFailed || input.kind == I::TransportFailed || input.kind == I::Close)
          step(input.kind == I::Close ? S::Disconnecting : S::Offline, true, false);
      }
      break;
    case S::Offline:
      if (input.kind == I::Reconnect) step(S::Reconnecting, false, false);
      else if (input.kind == I::Close) step(S::Disconnecting, false, false);
      break;
    case S::Disconnecting:
      // A late ReconnectComplete is refused here, and its stream returns to the caller inside the
      // refused input.
      if (input.kind == I::CloseComplete) step(S::Closed, false, false);
      break;
    case S::Closed:
      // Closed is not final: Reconnect starts again in the half without a transport.
      if (input.kind == I::Reconnect) step(S::Reconnecting, false, false);
      break;
  }
  if (!out.accepted) {
    auto log = zorv_rt::logger("livekit_signaling");
    // The level is checked first so that the two texts are not built when debug logging is off.
    if (log->should_log(spdlog::level::debug))
      log->debug("ignoring signal lifecycle input {} in state {}", debug_text(input), debug_text(state));
    out.refused.emplace(std::move(input));
  }
  return out;
}

}  // namespace SignalLifecycle

}  // namespace livekit::signal_client
