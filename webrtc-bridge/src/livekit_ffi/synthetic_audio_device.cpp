#include "livekit_ffi/synthetic_audio_device.h"

#include <rtc_base/logging.h>

#include "zorv_platform/audio/sound_priority.h"

namespace livekit_ffi {

namespace {
std::atomic<uint64_t> g_total_pulls{0};
}  // namespace

uint64_t SyntheticAudioDevice::total_pulls() { return g_total_pulls.load(std::memory_order_relaxed); }

SyntheticAudioDevice::SyntheticAudioDevice(webrtc::TaskQueueFactory* task_queue_factory, webrtc::Clock* clock)
    : task_queue_factory_(task_queue_factory), clock_(clock) {}

SyntheticAudioDevice::~SyntheticAudioDevice() { Terminate(); }

int32_t SyntheticAudioDevice::ActiveAudioLayer(AudioLayer* audio_layer) const {
  *audio_layer = kDummyAudio;
  return 0;
}

int32_t SyntheticAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard lock(mutex_);
  transport_ = transport;
  return 0;
}

int32_t SyntheticAudioDevice::Init() {
  std::lock_guard lock(mutex_);
  if (initialized_) return 0;
  queue_ = task_queue_factory_->CreateTaskQueue("SyntheticAudioDevice", webrtc::TaskQueueFactory::Priority::NORMAL);
  queue_->PostTask([this] {
    // Each pull decodes what has come and hands it to the speakers' players, which hold only a
    // few tens of milliseconds: a late pull is a gap in every voice heard. It keeps a device's pace.
    zorv_platform::audio::raise_to_sound_priority();
    task_ = webrtc::RepeatingTaskHandle::Start(
        webrtc::TaskQueueBase::Current(),
        [this] {
          const int64_t now_us = clock_->TimeInMicroseconds();
          return webrtc::TimeDelta::Micros(run_tick(now_us));
        },
        webrtc::TaskQueueBase::DelayPrecision::kHigh, clock_);
  });
  initialized_ = true;
  return 0;
}

int32_t SyntheticAudioDevice::Terminate() {
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return 0;
    initialized_ = false;
    queue = std::move(queue_);
  }
  // The tick takes the lock: stop it and let the queue go without holding it.
  queue->PostTask([this] { task_.Stop(); });
  queue.reset();
  return 0;
}

bool SyntheticAudioDevice::Initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int32_t SyntheticAudioDevice::StartPlayout() {
  std::lock_guard lock(mutex_);
  playing_ = true;
  return 0;
}

int32_t SyntheticAudioDevice::StopPlayout() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  return 0;
}

bool SyntheticAudioDevice::Playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

int64_t SyntheticAudioDevice::run_tick(int64_t now_us) {
  std::lock_guard lock(mutex_);
  if (!next_tick_set_ || now_us - next_tick_us_ > kMaxCatchUpUs) {
    next_tick_us_ = now_us;  // resynchronise; a backlog this old is dropped
    next_tick_set_ = true;
  }
  while (now_us >= next_tick_us_) {
    if (playing_ && transport_) {
      size_t samples_out = 0;
      int64_t elapsed_time_ms = -1;
      int64_t ntp_time_ms = -1;
      transport_->NeedMorePlayData(kFramesPerChunk, sizeof(int16_t) * kChannels, kChannels, kSampleRate,
                                   playout_.data(), samples_out, &elapsed_time_ms, &ntp_time_ms);
      g_total_pulls.fetch_add(1, std::memory_order_relaxed);
    }
    next_tick_us_ += kChunkUs;
  }
  return next_tick_us_ - now_us;
}

}  // namespace livekit_ffi
