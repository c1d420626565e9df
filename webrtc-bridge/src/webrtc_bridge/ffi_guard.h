#pragma once
// Engine-side callback entries: a failure inside one never returns into the library; it ends
// the process with "panic in ffi function <label>, aborting.".
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace webrtc_bridge {

[[noreturn]] void abort_in_ffi(std::string_view label);

// Runs an engine-side callback or drop under the guard named `label`.
template <class F>
void ffi_entry(std::string_view label, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    abort_in_ffi(label);
  }
}

// Dereferencing an empty shared owner is a broken invariant:
// "called deref on a null SharedPtr<" + type + ">".
[[noreturn]] void abort_null_deref(std::string_view type_name);

template <class T>
T& deref(const std::shared_ptr<T>& owner, std::string_view type_name) {
  if (!owner) abort_null_deref(type_name);
  return *owner;
}

}  // namespace webrtc_bridge
