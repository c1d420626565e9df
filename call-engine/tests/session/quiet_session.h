#pragma once
// A call session without sound devices or a media server, for tests of its tables and tasks.
#include "session/call_session.h"

namespace zorv_call::session {

inline CallSession::Started quiet_session(SessionOptions o = {}) {
  o.audio.use_devices = false;
  o.audio.stats = false;
  return CallSession::start_engine(std::move(o));
}

}  // namespace zorv_call::session
