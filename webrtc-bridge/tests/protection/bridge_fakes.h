/*
 * Lets protection code be driven without a peer connection. Code given a sender or receiver reads
 * the track's kind and the codec list from it and installs a frame transformer through the usual
 * WebRTC setter. The setter stores the transformer in a public field, from which a test can
 * register a sink and push frames just as WebRTC would. Sender and receiver answer with the same
 * codec table, so a payload type means the same codec on both sides. Most other overrides are
 * inert: setters drop their argument and getters return fixed values.
 */
#pragma once
// A sender, a receiver and a track standing in for WebRTC's: they keep the frame transformer
// installed on them and answer with the codecs a negotiation would have given.
#include <string>
#include <vector>

#include <api/make_ref_counted.h>
#include <api/media_stream_interface.h>
#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>

namespace protection_test {

// Carries nothing but a kind, which is free text chosen by the test, so a value other than "audio"
// or "video" can be tried. It reports itself live and enabled whatever set_enabled() was given,
// and it never calls a registered observer.
class FakeTrack : public webrtc::MediaStreamTrackInterface {
 public:
  explicit FakeTrack(std::string kind) : kind_(std::move(kind)) {}
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}
  std::string kind() const override { return kind_; }
  std::string id() const override { return "track"; }
  bool enabled() const override { return true; }
  bool set_enabled(bool) override { return true; }
  TrackState state() const override { return kLive; }

 private:
  std::string kind_;
};

// Maps payload types to codecs: 96 is VP8, 102 is H264 and 45 is AV1. A frame without a MIME type
// can be identified by its payload type through this table, so changing a number here breaks tests
// whose frames carry it.
inline webrtc::RtpParameters VideoCodecs() {
  webrtc::RtpParameters params;
  webrtc::RtpCodecParameters vp8, h264, av1;
  vp8.kind = h264.kind = av1.kind = cricket::MEDIA_TYPE_VIDEO;
  vp8.name = "VP8";
  vp8.payload_type = 96;
  h264.name = "H264";
  h264.payload_type = 102;
  av1.name = "AV1";
  av1.payload_type = 45;
  params.codecs = {vp8, h264, av1};
  return params;
}

// The kind given to the constructor reaches the track alone: media_type() says video even when the
// track says "audio". Code that must tell the two apart has to ask the track.
class FakeSender : public webrtc::RtpSenderInterface {
 public:
  explicit FakeSender(std::string kind) : track_(rtc::make_ref_counted<FakeTrack>(std::move(kind))) {}
  bool SetTrack(webrtc::MediaStreamTrackInterface*) override { return true; }
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track() const override { return track_; }
  rtc::scoped_refptr<webrtc::DtlsTransportInterface> dtls_transport() const override { return nullptr; }
  // Tests register their sinks and build their frames with this same number.
  uint32_t ssrc() const override { return 1111; }
  cricket::MediaType media_type() const override { return cricket::MEDIA_TYPE_VIDEO; }
  std::string id() const override { return "sender"; }
  std::vector<std::string> stream_ids() const override { return {}; }
  void SetStreams(const std::vector<std::string>&) override {}
  std::vector<webrtc::RtpEncodingParameters> init_send_encodings() const override { return {}; }
  webrtc::RtpParameters GetParameters() const override { return VideoCodecs(); }
  webrtc::RTCError SetParameters(const webrtc::RtpParameters&) override { return webrtc::RTCError::OK(); }
  rtc::scoped_refptr<webrtc::DtmfSenderInterface> GetDtmfSender() const override { return nullptr; }
  void SetFrameEncryptor(rtc::scoped_refptr<webrtc::FrameEncryptorInterface>) override {}
  rtc::scoped_refptr<webrtc::FrameEncryptorInterface> GetFrameEncryptor() const override { return nullptr; }
  void SetEncoderToPacketizerFrameTransformer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> t) override {
    transformer = std::move(t);
  }
  void SetEncoderSelector(std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface>) override {}

  // Null until something installs a transformer, and replaced by each later install. The reference
  // held here keeps the transformer alive after its installer is gone.
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer;

 private:
  rtc::scoped_refptr<FakeTrack> track_;
};

// Mirrors the sender for the decoding direction, with the same fixed video media type whatever the
// track's kind.
class FakeReceiver : public webrtc::RtpReceiverInterface {
 public:
  explicit FakeReceiver(std::string kind) : track_(rtc::make_ref_counted<FakeTrack>(std::move(kind))) {}
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track() const override { return track_; }
  cricket::MediaType media_type() const override { return cricket::MEDIA_TYPE_VIDEO; }
  std::string id() const override { return "receiver"; }
  webrtc::RtpParameters GetParameters() const override { return VideoCodecs(); }
  void SetObserver(webrtc::RtpReceiverObserverInterface*) override {}
  void SetJitterBufferMinimumDelay(absl::optional<double>) override {}
  void SetDepacketizerToDecoderFrameTransformer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> t) override {
    transformer = std::move(t);
  }

  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer;

 private:
  rtc::scoped_refptr<FakeTrack> track_;
};

}  // namespace protection_test
