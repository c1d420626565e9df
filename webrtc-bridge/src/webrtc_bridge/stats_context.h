#pragma once
// An engine-owned completion state for one statistics request of an RTP sender or receiver: it
// travels with the request and comes back exactly once through the module's `get_stats::on_stats`
// entry. Destroying one that never came back runs the module's drop entry.
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace webrtc_bridge {

[[noreturn]] void stats_context_wrong_type();
// Runs `destroy(value)` under the guard "<{module}::{type} as Drop>::drop".
void drop_stats_context(std::string_view drop_label, void* value, void (*destroy)(void*));

// `Names` gives the drop entry's label; one instantiation per engine module.
template <class Names>
class StatsContext {
 public:
  template <class T>
  static std::unique_ptr<StatsContext> make(T value) {
    auto* held = new T(std::move(value));
    return std::unique_ptr<StatsContext>(
        new StatsContext(held, &typeid(T), [](void* p) { delete static_cast<T*>(p); }));
  }

  // Moves the value out; the caller names the type it stored.
  template <class T>
  T take() {
    if (*type_ != typeid(T)) stats_context_wrong_type();
    return std::move(*static_cast<T*>(value_));
  }

  ~StatsContext() { drop_stats_context(Names::kDrop, value_, destroy_); }
  StatsContext(const StatsContext&) = delete;
  StatsContext& operator=(const StatsContext&) = delete;

 private:
  StatsContext(void* value, const std::type_info* type, void (*destroy)(void*))
      : value_(value), type_(type), destroy_(destroy) {}

  void* value_;
  const std::type_info* type_;
  void (*destroy_)(void*);
};

}  // namespace webrtc_bridge
