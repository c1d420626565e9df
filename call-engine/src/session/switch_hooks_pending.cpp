// Stand-ins for the two switches until their owners build them: nothing is shared as H.265 and
// the microphone goes without RED, so there is nothing to switch yet.
#include "session/switch_hooks.h"

namespace zorv_call::session {

void spawn_red_switch(const std::shared_ptr<CallSession>&, std::string, zorv_rt::Duration) {}
boost::asio::awaitable<void> switch_microphone_red(std::shared_ptr<CallSession>, std::string) { co_return; }
void schedule_screen_check(const std::shared_ptr<CallSession>&, std::string, zorv_rt::Duration) {}
boost::asio::awaitable<void> check_screen_codec(std::shared_ptr<CallSession>, std::string) { co_return; }

}  // namespace zorv_call::session
