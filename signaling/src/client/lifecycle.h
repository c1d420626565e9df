#pragma once
// The signal lifecycle: which stream the client uses and whether it is confirmed. Pure
// bookkeeping: apply() never waits and never fails except by refusing an input.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace livekit::signal_client {

class SignalStream;
// The handle of one open signaling stream. Releasing it ends the stream and its tasks.
using SignalTransport = std::unique_ptr<SignalStream>;

enum class SignalLifecycleStateKind : uint8_t { Connecting, Connected, Reconnecting, Offline, Disconnecting, Closed };

struct SignalLifecycleState {
  SignalLifecycleStateKind kind = SignalLifecycleStateKind::Connecting;
  // Held in Connected, and in Reconnecting once the new stream is open.
  SignalTransport transport;

  SignalLifecycleState();
  SignalLifecycleState(SignalLifecycleState&&) noexcept;
  SignalLifecycleState& operator=(SignalLifecycleState&&) noexcept;
  ~SignalLifecycleState();
};

enum class SignalLifecycleInputKind : uint8_t {
  ConnectComplete,
  ConnectFailed,
  Reconnect,
  ReconnectComplete,
  ReconnectFailed,
  Reconnected,
  TransportFailed,
  Close,
  CloseComplete,
};

struct SignalLifecycleInput {
  SignalLifecycleInputKind kind;
  SignalTransport transport;  // ConnectComplete and ReconnectComplete only

  explicit SignalLifecycleInput(SignalLifecycleInputKind k);
  SignalLifecycleInput(SignalLifecycleInputKind k, SignalTransport t);
  SignalLifecycleInput(SignalLifecycleInput&&) noexcept;
  SignalLifecycleInput& operator=(SignalLifecycleInput&&) noexcept;
  ~SignalLifecycleInput();
};

// The result of one step: accepted with the transport the step took out of the state (if
// any), or refused with the input handed back.
struct SignalLifecycleOutcome {
  bool accepted = false;
  SignalTransport handed_back;
  std::optional<SignalLifecycleInput> refused;

  SignalLifecycleOutcome();
  SignalLifecycleOutcome(SignalLifecycleOutcome&&) noexcept;
  ~SignalLifecycleOutcome();
};

namespace SignalLifecycle {
// Steps `state` by `input`. A refusal leaves the state as it was and logs at debug
// "ignoring signal lifecycle input {input:?} in state {state:?}".
SignalLifecycleOutcome apply(SignalLifecycleState& state, SignalLifecycleInput input);
}  // namespace SignalLifecycle

// Debug texts: "Connected(SignalStream)", "Reconnecting(None)", "ConnectComplete(SignalStream)".
std::string debug_text(const SignalLifecycleState& state);
std::string debug_text(const SignalLifecycleInput& input);

}  // namespace livekit::signal_client
