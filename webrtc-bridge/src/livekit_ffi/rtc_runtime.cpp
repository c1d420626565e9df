#include "livekit_ffi/rtc_runtime.h"

#include <rtc_base/checks.h>
#include <rtc_base/helpers.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include <algorithm>

#include "livekit_ffi/library_clock.h"
#include "livekit_ffi/media_stream.h"

namespace livekit_ffi {
namespace {

// Guards the live count and the SSL set-up and clean-up; never held with a runtime's own lock.
std::mutex& global_runtime_mutex() {
  static std::mutex mutex;
  return mutex;
}
int g_live_runtimes = 0;

// Before main, so that no library object ever sees the clock jump.
[[maybe_unused]] const bool library_clock_ahead = (run_library_clock_ahead(), true);

std::unique_ptr<rtc::Thread> start_thread(std::unique_ptr<rtc::Thread> thread, const char* name) {
  thread->SetName(name, nullptr);
  RTC_CHECK(thread->Start()) << "could not start " << name;
  return thread;
}

}  // namespace

std::shared_ptr<RtcRuntime> RtcRuntime::create() { return std::shared_ptr<RtcRuntime>(new RtcRuntime()); }

RtcRuntime::RtcRuntime() {
  run_library_clock_ahead();  // in case a runtime is made before main
  RTC_LOG(LS_VERBOSE) << "RtcRuntime()";
  {
    std::lock_guard lock(global_runtime_mutex());
    if (g_live_runtimes == 0) RTC_CHECK(rtc::InitializeSSL()) << "Failed to InitializeSSL()";
    ++g_live_runtimes;
  }
  network_thread_ = start_thread(rtc::Thread::CreateWithSocketServer(), "network_thread");
  worker_thread_ = start_thread(rtc::Thread::Create(), "worker_thread");
  signaling_thread_ = start_thread(rtc::Thread::Create(), "signaling_thread");
}

RtcRuntime::~RtcRuntime() {
  RTC_LOG(LS_VERBOSE) << "~RtcRuntime()";
  worker_thread_->Stop();
  signaling_thread_->Stop();
  network_thread_->Stop();
  {
    std::lock_guard lock(global_runtime_mutex());
    if (--g_live_runtimes == 0) RTC_CHECK(rtc::CleanupSSL()) << "Failed to CleanupSSL()";
  }
  {
    std::lock_guard lock(cache_mutex_);
    track_cache_.clear();
  }
  signaling_thread_.reset();
  worker_thread_.reset();
  network_thread_.reset();
}

std::shared_ptr<MediaStreamTrack> RtcRuntime::get_or_create_media_stream_track(
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  std::lock_guard lock(cache_mutex_);
  // Entries whose wrapper died are dropped here, so the cache stays as large as the live tracks.
  std::erase_if(track_cache_, [](const auto& entry) { return entry.expired(); });
  for (const auto& entry : track_cache_) {
    if (auto wrapper = entry.lock(); wrapper && wrapper->rtc_track() == track.get()) return wrapper;
  }
  std::shared_ptr<MediaStreamTrack> wrapper;
  // shared_from_this() throws bad_weak_ptr once the runtime is being destroyed: a broken
  // invariant, since every caller holds the runtime through its factory, connection or track.
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    wrapper = std::make_shared<VideoTrack>(shared_from_this(), std::move(track));
  } else {
    wrapper = std::make_shared<AudioTrack>(shared_from_this(), std::move(track));
  }
  track_cache_.push_back(wrapper);
  return wrapper;
}

size_t RtcRuntime::track_cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return std::count_if(track_cache_.begin(), track_cache_.end(), [](const auto& e) { return !e.expired(); });
}

int RtcRuntime::live_runtimes() {
  std::lock_guard lock(global_runtime_mutex());
  return g_live_runtimes;
}

std::string create_random_uuid() { return rtc::CreateRandomUuid(); }

}  // namespace livekit_ffi
