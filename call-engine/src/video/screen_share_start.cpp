/*
 * Starts a share's capture on a detached thread and blocks until that thread reports its first
 * picture or an error. The start builds the flags, the source slot and the report box, hands them
 * over in one bundle and waits on the box. The thread feeds one picture sink from test pictures,
 * from the card, or from memory when the card cannot be used. The video source is made only after
 * the report, because its size and kind come from the first picture.
 */
#include "video/screen_share_start.h"

#include <pthread.h>

#include <thread>

#include <zorv_rt/env.h>
#include <zorv_rt/log.h>
#include <zorv_win_encoder/screen_encoder.h>

#include "gpu_share/card_screen_capture.h"
#include "video/screen_memory_capture.h"
#include "video/share_capture_threads.h"
#include "video/share_test_pictures.h"

namespace zorv_call::video {
namespace {

std::shared_ptr<spdlog::logger> log() { return zorv_rt::logger("zorv_call::video"); }

struct CaptureEnvironment {
  std::shared_ptr<ReportSender> report;
  std::chrono::microseconds interval;
  uint8_t kind;
  uint64_t source_id;
  Flag taken, hevc, hevc_failing, stop;
  std::shared_ptr<SourceSlot> slot;
  PictureSender preview;
  PictureSinkConfig config;
  uint64_t generation;
  std::shared_ptr<ShareGenerations> generations;
  std::function<void(uint64_t)> end_share;
};

// The preview channel closes when `env` goes, as this returns: whoever waits for it to close
// knows the thread has said its last word (its report, the end of the share, its log line) and
// touches nothing of theirs any more. The sink holds a second sender, which goes earlier.
void run_share_capture(CaptureEnvironment env) {
  Flag ended = make_flag(false);
  auto sink = std::make_unique<PictureSink>(
      PictureSinkShared{env.taken, env.hevc, env.hevc_failing, ended, env.slot, env.report, env.preview}, env.config);

  if (auto mode = test_picture_mode(zorv_rt::env_var("ZORV_SHARE"))) {
    run_test_pictures(*mode, *sink, env.stop, ended, env.interval);
    return;
  }
  auto counters = std::make_shared<CaptureCounters>(std::chrono::steady_clock::now());
  captured_picture_rate().store(0);
  zorv_win_encoder::reset_published_submit_time();

  std::optional<MemoryCaptureEnd> end;
  // An unset ZORV_GPU differs from "off" too, so the card is tried unless the variable is exactly
  // that word.
  if (env.config.card && zorv_rt::env_var("ZORV_GPU") != std::optional<std::string>("off")) {
    auto on_card = gpu_share::capture_screen_on_card(
        {env.kind, env.source_id, env.interval, env.stop, ended, env.taken, counters}, sink);
    if (on_card) {
      end = MemoryCaptureEnd::Ended;
    } else {
      log()->info("the screen is captured into memory: {}", on_card.error());
    }
  }
  if (!end)
    end = run_memory_capture({env.kind, env.source_id, env.interval, env.stop, ended, env.taken, counters},
                             std::move(sink));
  if (end == MemoryCaptureEnd::NoCapturer) {
    env.report->send(std::string("NotAllowedError: the screen cannot be captured"));
    return;
  }
  if (end == MemoryCaptureEnd::SourceGone) {
    env.report->send(std::string("NotFoundError: what was to be shared is gone"));
    return;
  }
  // The report box keeps only the first message, so this text reaches the start only if no picture
  // was handed on; after one, end_share below carries the news.
  if (ended->load()) {
    env.report->send(std::string("NotAllowedError: nothing was shared"));
    const bool current = !env.generations || env.generations->current() == env.generation;
    if (!env.stop->load() && env.end_share && current) {
      log()->info("the screen share ended by itself");
      env.end_share(env.generation);
    }
  }
}

}  // namespace

uint8_t parse_share_kind(std::string_view text) {
  if (text == "screen") return 0;
  if (text == "window") return 1;
  return 2;
}

uint32_t effective_frame_rate(uint32_t frame_rate) { return frame_rate == 0 ? 1 : std::min(frame_rate, 60u); }

std::expected<StartedShare, std::string> start_share_capture(ShareRequest request) {
  const uint32_t rate = effective_frame_rate(request.frame_rate);
  // Whole microseconds: a rate of 60 gives 16,666 and 30 gives 33,333; a requested 0 became 1
  // above, so nothing is divided by zero.
  const std::chrono::microseconds interval(1'000'000 / rate);
  Flag stop = make_flag(false);
  // A follow-up share uses the very flags of the one before, so a codec switch reaches both, and
  // request.hevc is not read.
  Flag hevc = request.previous ? request.previous->hevc : make_flag(request.hevc);
  Flag hevc_failing = request.previous ? request.previous->hevc_failing : make_flag(false);
  Flag taken = make_flag(true);
  auto slot = std::make_shared<SourceSlot>();
  auto [preview_tx, preview_rx] = zorv_rt::watch::channel<std::shared_ptr<VideoPicture>>(nullptr);
  auto box = std::make_shared<ReportBox>();

  // Filled by position: the four flags share one type, so a swapped pair would still compile.
  CaptureEnvironment env{std::make_shared<ReportSender>(box),
                         interval,
                         request.kind,
                         request.source_id,
                         taken,
                         hevc,
                         hevc_failing,
                         stop,
                         slot,
                         std::move(preview_tx),
                         {request.bitrate, request.max_height, rate, request.card, request.downscale_allowed,
                          request.still_downscale_allowed},
                         request.generation,
                         request.generations,
                         request.end_share};
  try {
    // The token is made here, before the thread exists, so a wait for stopped captures counts this
    // one even if it has not run yet; if the thread cannot start, the unwinding drops it again.
    std::thread thread([env = std::move(env), running = capture_thread_running(stop)]() mutable {
      pthread_setname_np(pthread_self(), "zorv-screen");
      run_share_capture(std::move(env));
      running.reset();  // after everything the capture held has gone with `env`
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }

  const auto report = box->wait(request.first_report_timeout);
  if (!report) {
    // After a timeout the thread may still be capturing with nobody left to own it, so it is told
    // to stop.
    stop->store(true);
    return std::unexpected(std::string("NotAllowedError: nothing was shared"));
  }
  if (const auto* error = std::get_if<std::string>(&*report)) {
    stop->store(true);
    return std::unexpected(*error);
  }
  const auto first = std::get<FirstPicture>(*report);
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  if (request.previous) {
    // A reused source keeps the kind it was made with, raw or pre-encoded, so a capture of the
    // other kind is refused.
    if (first.pre_encoded != request.previous->pre_encoded) {
      stop->store(true);
      return std::unexpected(std::string("the new capture is encoded another way than the one sent"));
    }
    source = request.previous->source;
  } else {
    // Raw pictures are screen content for the library's encoder; pre-encoded ones pass as they are.
    source = livekit_ffi::new_video_track_source({first.width, first.height}, !first.pre_encoded);
  }
  // Until now the sink found the slot empty and sent nothing to the receivers, the reported first
  // picture included.
  slot->put(source);
  return StartedShare{source, first.width, first.height, first.pre_encoded, stop, taken, hevc, hevc_failing,
                      std::move(preview_rx)};
}

}  // namespace zorv_call::video
