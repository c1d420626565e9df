// The shell's managed state: a few values shared by the shell's commands, the window and
// shortcut handlers and the exit handling, each under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib {

// A value behind its own mutex; with() runs `fn` on it under the lock.
template <class T>
class Locked {
 public:
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A key combination as the global-shortcut facility registers it.
struct KeyCombo {
  std::uint32_t modifiers = 0;
  std::uint32_t id = 0;  // equal combinations have equal ids
  std::uint32_t key = 0;
};

struct ShortcutBinding {
  KeyCombo combo;
  std::string name;
};

// The stop handle of the keep-awake worker: dropping it stops the worker.
struct KeepAwakeStop {
  std::shared_ptr<void> token;
};

struct Desktop {
  Locked<std::vector<ShortcutBinding>> shortcut_bindings;
  Locked<std::optional<std::string>> call_window_label;
  Locked<std::optional<KeyCombo>> talk_key;
  Locked<std::optional<KeepAwakeStop>> in_call;
  Locked<bool> close_to_tray;
  Locked<bool> restore_maximized;
};

}  // namespace zorv_lib
