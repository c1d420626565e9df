// The task behind one picture window: every turn (a new frame, or at most 30 ms) it carries out
// what the window's input asked for (full screen, the controls' clicks), and when anything
// shown changed it composes the newest frame and the controls into a canvas off the main thread
// and posts the canvas to the window. It closes the window when the video ends, and ends when
// the window is gone; holding the receiver is what keeps the video watched.
//
// Threads: a task on the runtime's workers; the window is read and changed only by work posted to
// the main thread, and it takes the picture registry's lock for one step at a time.
// Cancellation: an abort ends it at its next wait (the frame or the turn's timer, or the main
// thread's answer) and lets go of the video; the window stays open.
// Errors: none; a window that is gone or a program that is ending ends the task.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pictures/picture_window_state.h"
#include "session/picture_channel.h"
#include "zorv_desktop/app.h"

namespace zorv_lib::pictures {

inline constexpr auto kFrameTurn = std::chrono::milliseconds(30);

boost::asio::awaitable<void> picture_frame_task(zorv_desktop::App& app, PictureWindowId id,
                                                zorv_call::session::PictureReceiver frames, std::string label,
                                                std::string key);

}  // namespace zorv_lib::pictures
