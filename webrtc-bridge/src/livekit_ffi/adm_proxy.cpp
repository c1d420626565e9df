/*
 * Answers WebRTC's audio device interface without any sound hardware: playout calls are forwarded
 * to a synthetic device, while recording, volume and mute calls get fixed replies. The methods go
 * through on_worker, which runs the work directly when already on the worker thread and otherwise
 * blocks until that thread has run it. That confines the mutable state to one thread, so it needs
 * no lock, but a caller on another thread waits even for a constant answer. The worker thread must
 * therefore still be running when the proxy is destroyed.
 */
#include "livekit_ffi/adm_proxy.h"

#include <rtc_base/logging.h>
#include <api/make_ref_counted.h>

namespace livekit_ffi {

namespace {

// Stores a query's result and returns 0 for success, so a lambda can do both in one expression.
// The pointer must not be null.
int32_t answer(bool* out, bool value) {
  *out = value;
  return 0;
}

}  // namespace

AdmProxy::AdmProxy(webrtc::TaskQueueFactory* task_queue_factory, webrtc::Clock* clock, rtc::Thread* worker_thread)
    : worker_thread_(worker_thread),
      synthetic_(rtc::make_ref_counted<SyntheticAudioDevice>(task_queue_factory, clock)) {
  // Called directly rather than through on_worker, so the constructing thread matters. A failure
  // is only logged, and the proxy is still built.
  if (synthetic_->Init() != 0) RTC_LOG(LS_ERROR) << "AdmProxy: Failed to initialize synthetic ADM";
}

AdmProxy::~AdmProxy() {
  RTC_LOG(LS_VERBOSE) << "AdmProxy::~AdmProxy()";
  // The proxy's reference is dropped inside the worker call, after Terminate, so it is not left to
  // member destruction on whichever thread runs the destructor.
  on_worker([this] {
    synthetic_->Terminate();
    synthetic_ = nullptr;
  });
}

int32_t AdmProxy::ActiveAudioLayer(AudioLayer* audio_layer) const {
  return on_worker([&] {
    *audio_layer = kDummyAudio;
    return 0;
  });
}

int32_t AdmProxy::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  return on_worker([&] {
    // A raw pointer that the proxy does not own; the synthetic device receives the same one.
    transport_ = transport;
    synthetic_->RegisterAudioCallback(transport);
    return 0;
  });
}

int32_t AdmProxy::Init() {
  // The constructor has already initialised the synthetic device, so there is only success to
  // report.
  return on_worker([] { return 0; });
}
int32_t AdmProxy::Terminate() {
  // The destructor terminates the device as well, so it can receive this call twice.
  return on_worker([&] { return synthetic_->Terminate(); });
}
bool AdmProxy::Initialized() const {
  return on_worker([&] { return synthetic_->Initialized(); });
}

int16_t AdmProxy::PlayoutDevices() {
  // No selectable devices are listed, yet PlayoutIsAvailable says true, because playout goes to
  // the synthetic device and not to a listed one. The int16_t{0} makes the lambda's return type
  // match the method's.
  return on_worker([] { return int16_t{0}; });
}
int16_t AdmProxy::RecordingDevices() {
  return on_worker([] { return int16_t{0}; });
}
int32_t AdmProxy::PlayoutDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize]) {
  // With a device count of zero no index is valid; the name and guid buffers are left untouched.
  return on_worker([] { return -1; });
}
int32_t AdmProxy::RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize]) {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::SetPlayoutDevice(uint16_t) {
  // Choosing a device succeeds for any index and changes nothing, as there is only the synthetic
  // device to play through.
  return on_worker([] { return 0; });
}
int32_t AdmProxy::SetPlayoutDevice(WindowsDeviceType) {
  return on_worker([] { return 0; });
}
int32_t AdmProxy::SetRecordingDevice(uint16_t) {
  return on_worker([] { return 0; });
}
int32_t AdmProxy::SetRecordingDevice(WindowsDeviceType) {
  return on_worker([] { return 0; });
}

int32_t AdmProxy::PlayoutIsAvailable(bool* available) {
  return on_worker([&] { return answer(available, true); });
}
int32_t AdmProxy::InitPlayout() {
  return on_worker([&] { return synthetic_ ? synthetic_->InitPlayout() : -1; });
}
bool AdmProxy::PlayoutIsInitialized() const {
  return on_worker([&] { return synthetic_ && synthetic_->PlayoutIsInitialized(); });
}
int32_t AdmProxy::StartPlayout() {
  return on_worker([&] {
    // Set before the device is started, so it records what was asked for even when StartPlayout
    // returns an error.
    playout_requested_ = true;
    return synthetic_ ? synthetic_->StartPlayout() : -1;
  });
}
int32_t AdmProxy::StopPlayout() {
  return on_worker([&] {
    playout_requested_ = false;
    // The device's own status is dropped: stopping reports success even if there is no device.
    if (synthetic_) synthetic_->StopPlayout();
    return 0;
  });
}
bool AdmProxy::Playing() const {
  return on_worker([&] { return synthetic_ && synthetic_->Playing(); });
}
int32_t AdmProxy::PlayoutDelay(uint16_t* delay_ms) const {
  return on_worker([&] {
    if (synthetic_) return synthetic_->PlayoutDelay(delay_ms);
    *delay_ms = 0;
    return 0;
  });
}

int32_t AdmProxy::RecordingIsAvailable(bool* available) {
  // The query itself succeeds with 0; the answer it stores is that recording is not available.
  return on_worker([&] { return answer(available, false); });
}
int32_t AdmProxy::InitRecording() {
  return on_worker([] { return 0; });
}
bool AdmProxy::RecordingIsInitialized() const {
  return on_worker([] { return false; });
}
int32_t AdmProxy::StartRecording() {
  // Starting succeeds but captures nothing, and Recording() stays false afterwards, so the return
  // value does not tell a caller that audio is flowing.
  return on_worker([] { return 0; });
}
int32_t AdmProxy::StopRecording() {
  return on_worker([&] {
    recording_requested_ = false;
    return 0;
  });
}
bool AdmProxy::Recording() const {
  return on_worker([] { return false; });
}

int32_t AdmProxy::InitSpeaker() {
  return on_worker([] { return 0; });
}
bool AdmProxy::SpeakerIsInitialized() const {
  // The speaker counts as ready from the start, without InitSpeaker having been called; the
  // microphone below never does.
  return on_worker([] { return true; });
}
int32_t AdmProxy::InitMicrophone() {
  return on_worker([] { return 0; });
}
bool AdmProxy::MicrophoneIsInitialized() const {
  return on_worker([] { return false; });
}

int32_t AdmProxy::SpeakerVolumeIsAvailable(bool* available) {
  // Volume and mute controls share one pattern: the availability query succeeds with false, while
  // the getters and setters return -1 and leave their output arguments unwritten.
  return on_worker([&] { return answer(available, false); });
}
int32_t AdmProxy::SetSpeakerVolume(uint32_t) {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::SpeakerVolume(uint32_t*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MaxSpeakerVolume(uint32_t*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MinSpeakerVolume(uint32_t*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MicrophoneVolumeIsAvailable(bool* available) {
  return on_worker([&] { return answer(available, false); });
}
int32_t AdmProxy::SetMicrophoneVolume(uint32_t) {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MicrophoneVolume(uint32_t*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MaxMicrophoneVolume(uint32_t*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MinMicrophoneVolume(uint32_t*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::SpeakerMuteIsAvailable(bool* available) {
  return on_worker([&] { return answer(available, false); });
}
int32_t AdmProxy::SetSpeakerMute(bool) {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::SpeakerMute(bool*) const {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MicrophoneMuteIsAvailable(bool* available) {
  return on_worker([&] { return answer(available, false); });
}
int32_t AdmProxy::SetMicrophoneMute(bool) {
  return on_worker([] { return -1; });
}
int32_t AdmProxy::MicrophoneMute(bool*) const {
  return on_worker([] { return -1; });
}

int32_t AdmProxy::StereoPlayoutIsAvailable(bool* available) const {
  return on_worker([&] { return answer(available, true); });
}
int32_t AdmProxy::SetStereoPlayout(bool enable) {
  return on_worker([&] {
    // Only remembered for StereoPlayout to report; the synthetic device is not told.
    stereo_playout_ = enable;
    return 0;
  });
}
int32_t AdmProxy::StereoPlayout(bool* enabled) const {
  // Stereo is the answer until a choice is made: true before any SetStereoPlayout call, false
  // after SetStereoPlayout(false).
  return on_worker([&] { return answer(enabled, stereo_playout_.value_or(true)); });
}
int32_t AdmProxy::StereoRecordingIsAvailable(bool* available) const {
  return on_worker([&] { return answer(available, false); });
}
int32_t AdmProxy::SetStereoRecording(bool enable) {
  return on_worker([&] {
    stereo_recording_ = enable;
    return 0;
  });
}
int32_t AdmProxy::StereoRecording(bool* enabled) const {
  // Defaults to mono, but echoes the last value set: after SetStereoRecording(true) this reports
  // true, although StereoRecordingIsAvailable still answers false.
  return on_worker([&] { return answer(enabled, stereo_recording_.value_or(false)); });
}

bool AdmProxy::BuiltInAECIsAvailable() const {
  // The three built-in effect queries answer false, in step with the header's EnableBuiltIn calls,
  // which return -1.
  return on_worker([] { return false; });
}
bool AdmProxy::BuiltInAGCIsAvailable() const {
  return on_worker([] { return false; });
}
bool AdmProxy::BuiltInNSIsAvailable() const {
  return on_worker([] { return false; });
}

}  // namespace livekit_ffi
