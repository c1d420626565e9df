/*
 * Runs the capture of program sound on a detached thread and hands its chunks to a channel.
 * spawn_loopback_thread starts that thread and waits for one report, which carries either an error
 * or the news that the sound runs. From then on the sound layer's callbacks push packets into the
 * inbox, and the capture thread drains whole chunks from it and sends them on until the control's
 * stop flag is set. The inbox's mutex guards the mixer, which both sides use.
 */
#include "audio/process_sound_capture.h"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/process_sound_mixer.h"
#include "zorv_platform/loopback/process_sound.h"
#include "zorv_rt/log.h"

namespace zorv_call {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

// Packets arrive on the sound layer's thread; the capture thread cuts and sends.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  ProcessSoundMixer mixer;
  explicit Inbox(size_t max_pending) : mixer(max_pending) {}
};

// Sets the report once on either path, since a promise that is set a second time throws. After a
// good report the loop is left through the stop flag alone.
void capture_process_sound(std::optional<uint32_t> process, LoopbackOutput out, LoopbackOptions opts,
                           std::shared_ptr<LoopbackControl> control,
                           std::shared_ptr<std::promise<std::optional<LoopbackError>>> report) {
  // The callbacks and this thread own the inbox jointly, so it lives as long as whichever of them
  // goes last.
  auto inbox = std::make_shared<Inbox>(opts.max_pending);
  zorv_platform::loopback::ProcessSoundOptions po;
  if (process) po.process = static_cast<pid_t>(*process);
  po.limit = opts.start_limit;
  auto sound = zorv_platform::loopback::ProcessSound::start(
      po,
      [inbox](uint32_t stream, std::span<const int16_t> samples) {
        std::lock_guard lock(inbox->mu);
        inbox->mixer.push(stream, samples);
        inbox->cv.notify_one();
      },
      [inbox](uint32_t stream) {
        std::lock_guard lock(inbox->mu);
        inbox->mixer.end(stream);
      });
  if (!sound) {
    report->set_value(LoopbackError{kEFail, sound.error()});
    return;
  }
  report->set_value(std::nullopt);
  bool closed_logged = false;
  while (!control->stop.load()) {
    // Chunks are gathered under the lock and sent after it is released, so a packet coming in does
    // not have to wait for the sends.
    std::vector<AudioChunk> chunks;
    {
      std::unique_lock lock(inbox->mu);
      // The wait has no condition: a packet, a spurious wake-up or the timeout each lead to the
      // same drain, which may find nothing. The timeout lets the stop flag be seen even when no
      // program plays.
      inbox->cv.wait_for(lock, opts.wait_step);
      while (auto c = inbox->mixer.next_chunk()) chunks.push_back(std::move(*c));
      // The mixer's count is a running total, so it is stored and not added.
      control->dropped.store(inbox->mixer.dropped());
    }
    for (auto& c : chunks) {
      // A consumer that is gone loses the chunks; the capture runs until it is stopped.
      if (!out.chunks.send(std::move(c)) && !closed_logged) {
        closed_logged = true;
        log()->debug("nobody takes the program sound any more");
      }
    }
  }
  sound->reset();
  if (auto n = control->dropped.load()) log()->debug("program sound: {} samples left out while behind", n);
}

}  // namespace

std::expected<std::shared_ptr<LoopbackControl>, LoopbackError> spawn_loopback_thread(std::optional<uint32_t> process,
                                                                                    LoopbackOutput output,
                                                                                    LoopbackOptions opts) {
  auto control = std::make_shared<LoopbackControl>();
  auto report = std::make_shared<std::promise<std::optional<LoopbackError>>>();
  auto answer = report->get_future();
  try {
    std::thread([process, output = std::move(output), opts, control, report]() mutable {
      pthread_setname_np(pthread_self(), "zorv-loopback");
      capture_process_sound(process, std::move(output), opts, control, report);
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(LoopbackError{kEFail, "the capture thread could not be started"});
  }
  // On a timeout the thread may still be starting. It shares ownership of the promise and the
  // control, so it can still report and read the flag after this function has returned.
  if (answer.wait_for(opts.start_limit) != std::future_status::ready) {
    control->stop.store(true);  // a capture that starts late ends at once
    return std::unexpected(LoopbackError{kEFail, "the program sound did not start in time"});
  }
  if (auto err = answer.get()) return std::unexpected(*err);
  return control;
}

}  // namespace zorv_call
