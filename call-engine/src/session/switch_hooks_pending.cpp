// Stand-ins for the screen's codec switch until its owner builds it: nothing is shared as H.265,
// so there is nothing to switch yet.
#include "session/switch_hooks.h"

namespace zorv_call::session {

void schedule_screen_check(const std::shared_ptr<CallSession>&, std::string, zorv_rt::Duration) {}
boost::asio::awaitable<void> check_screen_codec(std::shared_ptr<CallSession>, std::string) { co_return; }

}  // namespace zorv_call::session
