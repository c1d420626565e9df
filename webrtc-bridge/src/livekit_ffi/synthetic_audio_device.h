#pragma once
// An audio device without hardware: every 10 ms of clock time it pulls 480 frames of 48 kHz stereo
// playout audio out of the library and discards them. Pulling is what drives the library's mixer,
// and so the sinks of remote audio tracks, on the "SyntheticAudioDevice" queue's thread, which
// runs at the sound priority where the user may.
#include <api/task_queue/task_queue_factory.h>
#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/task_utils/repeating_task.h>
#include <system_wrappers/include/clock.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace livekit_ffi {

class SyntheticAudioDevice : public webrtc::AudioDeviceModule {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr size_t kChannels = 2;
  static constexpr size_t kFramesPerChunk = kSampleRate / 100;
  static constexpr int64_t kChunkUs = 10'000;
  // A tick later than this after its due time drops the backlog instead of catching up.
  static constexpr int64_t kMaxCatchUpUs = 200'000;

  SyntheticAudioDevice(webrtc::TaskQueueFactory* task_queue_factory, webrtc::Clock* clock);
  ~SyntheticAudioDevice() override;

  // One run of the clock: pulls every chunk due by `now_us` and answers the delay to the next.
  // (The repeating task calls it with the clock's time; tests call it with their own.)
  int64_t run_tick(int64_t now_us);

  // Playout pulls by every synthetic device of the process (statistics and tests).
  static uint64_t total_pulls();

  int32_t ActiveAudioLayer(AudioLayer* audio_layer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override { return 0; }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize]) override {
    return 0;
  }
  int32_t RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize]) override {
    return 0;
  }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool* available) override { return answer(available, true); }
  int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return true; }
  int32_t RecordingIsAvailable(bool* available) override { return answer(available, false); }
  int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return answer(available, false); }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override { return answer(available, false); }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* available) override { return answer(available, false); }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return answer(available, false); }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override { return answer(available, true); }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool* enabled) const override { return answer(enabled, true); }
  int32_t StereoRecordingIsAvailable(bool* available) const override { return answer(available, false); }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override { return answer(enabled, false); }
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    *delay_ms = 0;
    return 0;
  }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

 private:
  static int32_t answer(bool* out, bool value) {
    *out = value;
    return 0;
  }

  mutable std::mutex mutex_;
  std::array<int16_t, kFramesPerChunk * kChannels> playout_{};
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
  webrtc::RepeatingTaskHandle task_;
  int64_t next_tick_us_;
  bool next_tick_set_ = false;
  webrtc::AudioTransport* transport_ = nullptr;
  webrtc::TaskQueueFactory* const task_queue_factory_;
  webrtc::Clock* const clock_;
  bool playing_ = false;
  bool initialized_ = false;
};

}  // namespace livekit_ffi
