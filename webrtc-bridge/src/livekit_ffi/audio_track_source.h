#pragma once
// Outgoing audio: the engine pushes 16-bit PCM, and the source hands it to the library's track,
// either at once (no queue; the program's way) or through its own queue that a task on
// "AudioSourceCapture" drains every 10 ms, sending silence when it holds less than a chunk.
#include <api/audio_options.h>
#include <api/task_queue/task_queue_base.h>
#include <api/task_queue/task_queue_factory.h>
#include <pc/local_audio_source.h>
#include <rtc_base/task_utils/repeating_task.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace livekit_ffi {

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

// Called once the queued audio has drained to the threshold, with the context given alongside.
using AudioCompletion = void (*)(const void* context);

// The task queues of sources made apart from any peer connection factory, as a factory's own
// (make_task_queue_factory); made on first use and kept for the process.
webrtc::TaskQueueFactory* task_queue_factory_instance();

class AudioTrackSource {
 public:
  class InternalSource : public webrtc::LocalAudioSource {
   public:
    InternalSource(const cricket::AudioOptions& options, int32_t sample_rate, int32_t num_channels,
                   int32_t queue_ms);
    ~InternalSource() override;

    const cricket::AudioOptions options() const override;
    void AddSink(webrtc::AudioTrackSinkInterface* sink) override;
    void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override;

    bool capture_frame(std::span<const int16_t> data, uint32_t sample_rate, uint32_t num_channels,
                       size_t frames_per_channel, const void* context, AudioCompletion completion);

   private:
    webrtc::TimeDelta deliver();
    void send_locked(const int16_t* data, int sample_rate, size_t channels, size_t frames);

    mutable std::mutex mutex_;
    std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
    std::vector<int16_t> buffer_;
    const void* pending_context_ = nullptr;
    AudioCompletion pending_completion_ = nullptr;
    std::vector<int16_t> silence_;
    const int32_t sample_rate_;
    const int32_t num_channels_;
    const size_t chunk_;
    size_t capacity_ = 0;
    size_t threshold_ = 0;
    cricket::AudioOptions options_;
    // Last, so that the delivery task ends before anything it touches goes.
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
    webrtc::RepeatingTaskHandle task_;
  };

  AudioTrackSource(const AudioSourceOptions& options, int32_t sample_rate, int32_t num_channels, int32_t queue_ms);

  // False when the frame was refused (queued mode: no room, or a completion still pending).
  bool capture_frame(std::span<const int16_t> data, uint32_t sample_rate, uint32_t num_channels,
                     size_t frames_per_channel, const void* context, AudioCompletion completion) const;

  const rtc::scoped_refptr<InternalSource>& rtc_source() const { return source_; }

 private:
  rtc::scoped_refptr<InternalSource> source_;
};

std::shared_ptr<AudioTrackSource> new_audio_track_source(const AudioSourceOptions& options, int32_t sample_rate,
                                                         int32_t num_channels, int32_t queue_ms);

}  // namespace livekit_ffi
