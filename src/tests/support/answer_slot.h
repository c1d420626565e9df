// The answer to one command, which may come from any thread, waited for with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zorv_desktop/invoke.h"

namespace zorv_test {

class AnswerSlot {
 public:
  zorv_desktop::Responder responder(std::string command) const {
    return zorv_desktop::Responder(std::move(command), [state = state_](zorv_desktop::Answer answer) {
      std::lock_guard lock(state->mu);
      state->answer = std::move(answer);
      state->changed.notify_all();
    });
  }
  // The answer, once it has come; nothing when it has not within `limit`.
  std::optional<zorv_desktop::Answer> wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<zorv_desktop::Answer> answer;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorv_test
