/*
 * Carries a command's single answer back through the Deliver callback. Copies of a Responder share
 * one State; the first resolve, resolve_bytes or reject reaches the callback and later ones are
 * dropped. If the last copy goes unanswered, State's destructor delivers an error, so the asker is
 * not left waiting.
 */
#include "zorv_desktop/invoke.h"

#include <fmt/format.h>

namespace zorv_desktop {

Answer Answer::of_value(Json value) {
  Answer a;
  a.value = std::move(value);
  return a;
}

Answer Answer::of_bytes(std::vector<std::uint8_t> bytes) {
  Answer a;
  a.kind = Kind::Bytes;
  a.bytes = std::move(bytes);
  return a;
}

Answer Answer::of_error(std::string text) {
  Answer a;
  a.kind = Kind::Error;
  a.error = std::move(text);
  return a;
}

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  void answer(Answer a) {
    // exchange sets the flag and reads its old value in one step, so of two threads answering at
    // once only one goes on.
    if (answered.exchange(true)) return;
    if (deliver) deliver(std::move(a));
  }
  ~State() {
    if (!answered) answer(Answer::of_error(fmt::format("command {} ended without an answer", command)));
  }
};

Responder::Responder(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

void Responder::resolve(Json value) const { state_->answer(Answer::of_value(std::move(value))); }

void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  state_->answer(Answer::of_bytes(std::move(bytes)));
}

void Responder::reject(std::string text) const { state_->answer(Answer::of_error(std::move(text))); }

bool Responder::answered() const { return state_->answered; }

}  // namespace zorv_desktop
