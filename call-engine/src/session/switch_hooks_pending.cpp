// Stand-in for the microphone's RED switch until its owner builds it: the microphone goes
// without RED, so there is nothing to switch yet. (The screen's switch is screen_codec_switch.cpp.)
#include "session/switch_hooks.h"

namespace zorv_call::session {

void spawn_red_switch(const std::shared_ptr<CallSession>&, std::string, zorv_rt::Duration) {}
boost::asio::awaitable<void> switch_microphone_red(std::shared_ptr<CallSession>, std::string) { co_return; }

}  // namespace zorv_call::session
