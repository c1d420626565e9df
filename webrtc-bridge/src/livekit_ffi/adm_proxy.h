#pragma once
// The audio device module the library gets: the library never opens a sound device here (the
// engine records and plays on its own thread), but it needs a device to pull the mixed remote
// audio every 10 ms. Every operation the proxy answers itself runs on the worker thread; playout
// goes to the synthetic device.
#include <modules/audio_device/include/audio_device.h>
#include <rtc_base/thread.h>

#include <memory>
#include <optional>

#include "livekit_ffi/synthetic_audio_device.h"

namespace livekit_ffi {

class AdmProxy : public webrtc::AudioDeviceModule {
 public:
  // Made on the worker thread; the synthetic device starts its clock at once.
  AdmProxy(webrtc::TaskQueueFactory* task_queue_factory, webrtc::Clock* clock, rtc::Thread* worker_thread);
  ~AdmProxy() override;

  int32_t ActiveAudioLayer(AudioLayer* audio_layer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* volume) const override;
  int32_t MinSpeakerVolume(uint32_t* volume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* volume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  // Tests: the device behind the proxy.
  SyntheticAudioDevice* synthetic_device() const { return synthetic_.get(); }

 private:
  template <class F>
  auto on_worker(F&& f) const {
    if (worker_thread_->IsCurrent()) return f();
    return worker_thread_->BlockingCall(std::forward<F>(f));
  }

  rtc::Thread* const worker_thread_;
  rtc::scoped_refptr<SyntheticAudioDevice> synthetic_;
  std::optional<bool> stereo_playout_;
  std::optional<bool> stereo_recording_;
  // Kept for a platform device that could take over behind the proxy.
  webrtc::AudioTransport* transport_ = nullptr;
  bool playout_requested_ = false;
  bool recording_requested_ = false;
};


}  // namespace livekit_ffi
