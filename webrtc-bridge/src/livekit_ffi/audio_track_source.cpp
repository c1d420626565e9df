/*
 * Feeds captured PCM to registered sinks by one of two paths. Without a queue, capture_frame calls
 * the sinks directly on the caller's thread. With one, capture_frame appends to a buffer and
 * deliver, repeating on a task queue, sends one chunk per run. A single mutex guards the sinks,
 * the buffer and the one pending completion, which is how deliver tells the producer that there is
 * room again.
 */
#include "livekit_ffi/audio_track_source.h"

#include <api/make_ref_counted.h>

#include <algorithm>

#include "livekit_ffi/peer_connection_factory.h"

namespace livekit_ffi {

webrtc::TaskQueueFactory* task_queue_factory_instance() {
  static const std::unique_ptr<webrtc::TaskQueueFactory> factory = make_task_queue_factory(nullptr);
  return factory.get();
}

namespace {

constexpr webrtc::TimeDelta kChunkPeriod = webrtc::TimeDelta::Millis(10);

// The library's fields are optional values, so a false here is passed on as an explicit setting,
// not left unset.
cricket::AudioOptions to_library_options(const AudioSourceOptions& options) {
  cricket::AudioOptions out;
  out.echo_cancellation = options.echo_cancellation;
  out.noise_suppression = options.noise_suppression;
  out.auto_gain_control = options.auto_gain_control;
  return out;
}

}  // namespace

// chunk_ counts interleaved samples in 10 ms: 48000 Hz stereo gives 480 * 2 = 960.
AudioTrackSource::InternalSource::InternalSource(const cricket::AudioOptions& options, int32_t sample_rate,
                                                 int32_t num_channels, int32_t queue_ms)
    : sample_rate_(sample_rate),
      num_channels_(num_channels),
      chunk_(static_cast<size_t>(sample_rate / 100) * static_cast<size_t>(num_channels)),
      options_(options) {
  // Direct mode: capacity_ stays 0, which capture_frame tests, and queue_ stays null, which the
  // destructor tests.
  if (queue_ms <= 0) return;
  silence_.assign(chunk_, 0);
  // Whole 10 ms steps only: 100 ms at 960 samples a chunk gives 9600 for both values. The buffer
  // may grow to their sum, 19200, hence the doubled reserve.
  capacity_ = threshold_ = static_cast<size_t>(queue_ms / 10) * chunk_;
  buffer_.reserve(capacity_ * 2);
  queue_ = task_queue_factory_instance()->CreateTaskQueue("AudioSourceCapture",
                                                          webrtc::TaskQueueFactory::Priority::NORMAL);
  // The repeating task has to be started on the queue that runs it, so the start is posted there.
  queue_->PostTask([this] {
    task_ = webrtc::RepeatingTaskHandle::Start(
        webrtc::TaskQueueBase::Current(), [this] { return deliver(); }, webrtc::TaskQueueBase::DelayPrecision::kHigh);
  });
}

AudioTrackSource::InternalSource::~InternalSource() {
  if (!queue_) return;
  // Stopping is also tied to the task's own queue, so it is posted, not called from this thread.
  queue_->PostTask([this] { task_.Stop(); });
  queue_.reset();  // waits for the queue's thread
}

const cricket::AudioOptions AudioTrackSource::InternalSource::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void AudioTrackSource::InternalSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(sink);
}

// Delivery holds the same mutex, so once this returns no OnData call to the sink is under way and
// none will follow.
void AudioTrackSource::InternalSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

// The caller must hold mutex_. It is not recursive, so a sink that calls AddSink, RemoveSink or
// capture_frame on this source from OnData would deadlock.
void AudioTrackSource::InternalSource::send_locked(const int16_t* data, int sample_rate, size_t channels,
                                                   size_t frames) {
  for (auto* sink : sinks_) sink->OnData(data, 16, sample_rate, channels, frames);
}

// A queued frame is taken whole or refused with the buffer unchanged. With capacity and threshold
// at 9600 each, a buffer holding 18720 samples accepts 480 more but refuses 960.
bool AudioTrackSource::InternalSource::capture_frame(std::span<const int16_t> data, uint32_t sample_rate,
                                                     uint32_t num_channels, size_t frames_per_channel,
                                                     const void* context, AudioCompletion completion) {
  std::unique_lock lock(mutex_);
  // In direct mode the frame keeps the caller's rate and channel count, and the completion is not
  // called.
  if (capacity_ == 0) {
    send_locked(data.data(), static_cast<int>(sample_rate), num_channels, frames_per_channel);
    return true;
  }
  // Queued: the audio is taken at the source's own rate and channel count.
  if (pending_completion_ || capacity_ + threshold_ - std::min(buffer_.size(), capacity_ + threshold_) < data.size())
    return false;
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  // Above the threshold the frame is accepted but its completion waits for deliver, and further
  // frames are refused until then. At or below it, the completion runs on this thread before the
  // return.
  if (buffer_.size() > threshold_) {
    pending_completion_ = completion;
    pending_context_ = context;
    return true;
  }
  // Outside the lock: a completion that captures the next frame must not deadlock.
  lock.unlock();
  if (completion) completion(context);
  return true;
}

webrtc::TimeDelta AudioTrackSource::InternalSource::deliver() {
  AudioCompletion completion = nullptr;
  const void* context = nullptr;
  {
    std::lock_guard lock(mutex_);
    const size_t frames = chunk_ / static_cast<size_t>(num_channels_);
    // A partial chunk stays in the buffer until later frames fill it up; silence goes out in its
    // place.
    if (buffer_.size() < chunk_) {
      send_locked(silence_.data(), sample_rate_, num_channels_, frames);
    } else {
      send_locked(buffer_.data(), sample_rate_, num_channels_, frames);
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(chunk_));
    }
    // Clearing the pending pair under the lock lets the completion's own capture_frame call be
    // accepted. With a threshold of 9600, a buffer of 10560 drops to 9600 after one chunk and
    // releases it.
    if (pending_completion_ && buffer_.size() <= threshold_) {
      completion = std::exchange(pending_completion_, nullptr);
      context = std::exchange(pending_context_, nullptr);
    }
  }
  // Outside the lock: the completion usually captures the next frame.
  if (completion) completion(context);
  // The returned value is the delay until the next run.
  return kChunkPeriod;
}

AudioTrackSource::AudioTrackSource(const AudioSourceOptions& options, int32_t sample_rate, int32_t num_channels,
                                   int32_t queue_ms)
    : source_(rtc::make_ref_counted<InternalSource>(to_library_options(options), sample_rate, num_channels,
                                                    queue_ms)) {}

bool AudioTrackSource::capture_frame(std::span<const int16_t> data, uint32_t sample_rate, uint32_t num_channels,
                                     size_t frames_per_channel, const void* context,
                                     AudioCompletion completion) const {
  return source_->capture_frame(data, sample_rate, num_channels, frames_per_channel, context, completion);
}

std::shared_ptr<AudioTrackSource> new_audio_track_source(const AudioSourceOptions& options, int32_t sample_rate,
                                                         int32_t num_channels, int32_t queue_ms) {
  return std::make_shared<AudioTrackSource>(options, sample_rate, num_channels, queue_ms);
}

}  // namespace livekit_ffi
