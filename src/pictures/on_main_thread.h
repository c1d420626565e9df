// Asks the main thread for a value from a task: `read` runs there in a later turn of its loop,
// and the task awaits the answer without holding a thread. None when the main loop drops the
// request (the program is ending).
//
// Threads: await it from a task on the runtime; `read` runs on the main thread and must not
// block. Cancellation: an abort ends the wait at once; `read` still runs if it was not dropped, and
// its answer is thrown away. Errors: none; the dropped request is the none.
//
//   auto read = [&app] { return app.plain_window("picture-0") != nullptr; };
//   auto asked = on_main_thread(app, read);
//   std::optional<bool> open = co_await std::move(asked);
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "zorv_desktop/app.h"
#include "zorv_rt/oneshot.h"

namespace zorv_lib::pictures {

template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<T>> on_main_thread(zorv_desktop::App& app, F read) {
  auto [tx, rx] = zorv_rt::oneshot::channel<T>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  app.post([sender, read = std::move(read)]() mutable { (void)std::move(*sender).send(read()); });
  sender.reset();  // only the posted closure holds it: dropping the closure closes the channel
  auto answer = co_await rx.recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace zorv_lib::pictures
