#pragma once
// The room's task under its local data-track manager: every output of the manager, one at a
// time and in order, to the server or to the "_data_track" channel of the engine's current
// session (waiting while a reconnection runs; dropped once the engine is closed).
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rtc_engine/data_track_io.h"
#include "rtc_engine/rtc_engine.h"
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {

// Runs for the room's life. On the room's close signal it calls `shutdown` (telling the
// manager to stop) and ends; when the manager's outputs end it ends without.
boost::asio::awaitable<void> local_data_track_task(std::shared_ptr<RtcEngine> engine,
                                                   zorv_rt::mpsc::Receiver<data_track::LocalOutput> outputs,
                                                   std::function<void()> shutdown, zorv_rt::watch::Receiver<bool> close);

}  // namespace livekit::rtc_engine
