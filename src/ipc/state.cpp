#include "ipc/state.h"

#include <sys/socket.h>

namespace zorv_lib::ipc {

void CloseSignal::signal() {
  signalled_.store(true);
  // Wakes the reader with the end of the stream; the writing direction stays open for what
  // is queued.
  ::shutdown(fd_, SHUT_RD);
}

void CloseSignal::abort() {
  signalled_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

IpcState::IpcState(IpcOptions options, IpcHooks hooks_in, AppsFile apps_in)
    : version(std::move(options.version)),
      pair_wait(options.pair_wait),
      call_wait(options.call_wait),
      max_queued_bytes(options.max_queued_bytes),
      max_queued_texts(options.max_queued_texts),
      max_connections(options.max_connections),
      hooks(std::move(hooks_in)),
      apps(std::move(apps_in)),
      voice_state({{"deafened", false}, {"inCall", false}, {"muted", false}, {"sharing", false}}),
      notifications_state({{"unread", 0}}) {
  pair_limiter.limit = options.pair_limit;
}

}  // namespace zorv_lib::ipc
