#pragma once
// Errors shared by the channels.
#include <string>
#include <utility>

namespace zorv_rt {

// The receiving side is gone: the value comes back to the sender.
template <class T>
struct SendError {
  T value;
};

// Its debug form (zorv_rt::debug) leaves out the value it hands back.
template <class T>
void debug_fmt(std::string& out, const SendError<T>&) {
  out += "SendError { .. }";
}

enum class TryRecvError {
  empty,         // nothing now, senders remain
  disconnected,  // nothing now and nothing will come
};

template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
};

}  // namespace zorv_rt
