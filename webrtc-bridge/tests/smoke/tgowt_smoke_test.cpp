// Proves that tg_owt links and works here: a full peer connection factory, two peer connections
// joined over loopback, one data channel message from one to the other.
#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/peer_connection_interface.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;

// Collects what the test waits for under one lock.
struct Waiter {
  // One mutex guards the fields that both peers' callbacks write, so a predicate can look at a and
  // b together.
  std::mutex mutex;
  std::condition_variable changed;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping as well, so an update that came earlier is not
    // missed. The result is false if it still does not hold after 20 seconds.
    return changed.wait_for(lock, 20s, pred);
  }
  void update(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once.
    changed.notify_all();
  }
};

// One end of the call, observing both its connection and its data channel. The side that creates
// the channel registers itself by hand; the other gets it through OnDataChannel. Both ends write
// their state through the shared Waiter.
class Peer : public webrtc::PeerConnectionObserver, public webrtc::DataChannelObserver {
 public:
  explicit Peer(Waiter& waiter) : waiter_(waiter) {}

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  Peer* other = nullptr;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  std::string received;
  bool open = false;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    // The channel is stored before the observer is registered, because OnStateChange reads it and
    // reports "not open" while it is null.
    waiter_.update([&] { channel = dc; });
    dc->RegisterObserver(this);
  }
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // The candidate is only lent for the call, while AddIceCandidate wants one to own, so it is
    // copied by way of its text form.
    std::string line;
    candidate->ToString(&line);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> copy(webrtc::CreateIceCandidate(
        candidate->sdp_mid(), candidate->sdp_mline_index(), line, &error));
    other->pc->AddIceCandidate(std::move(copy), [](webrtc::RTCError) {});
  }

  void OnStateChange() override {
    // The flag is worked out anew on each change, so it also falls back to false once the channel
    // leaves the open state.
    waiter_.update([&] { open = channel && channel->state() == webrtc::DataChannelInterface::kOpen; });
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The bytes are copied out of the lent buffer and replace the previous message instead of
    // adding to it.
    waiter_.update([&] { received.assign(buffer.data.cdata<char>(), buffer.data.size()); });
  }

 private:
  Waiter& waiter_;
};

// Passes the finished description to a function. The pointer comes with ownership, so that
// function has to put it in a unique_ptr or hand it on.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(std::function<void(webrtc::SessionDescriptionInterface*)> done)
      : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_(desc); }
  // A failure is recorded but `done_` is not called, so the chain of steps stops here and the
  // test's wait runs out.
  void OnFailure(webrtc::RTCError error) override { ADD_FAILURE() << error.message(); }

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> done_;
};

// Serves for local and remote descriptions alike. The next step runs even after an error, which is
// recorded as a failed expectation first.
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetObserver(std::function<void()> done = {}) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(error); }

 private:
  void complete(const webrtc::RTCError& error) {
    EXPECT_TRUE(error.ok()) << error.message();
    if (done_) done_();
  }
  std::function<void()> done_;
};

// Goes through the SDP text to get a second, separately owned description. The text does not hold
// the type, offer or answer, so that is passed along beside it.
std::unique_ptr<webrtc::SessionDescriptionInterface> copy_of(
    const webrtc::SessionDescriptionInterface* desc) {
  std::string sdp;
  desc->ToString(&sdp);
  return webrtc::CreateSessionDescription(desc->GetType(), sdp);
}

TEST(TgOwtSmoke, DataChannelMessageCrossesLoopback) {
  ASSERT_TRUE(rtc::InitializeSSL());
  // Only the network thread handles sockets, so it alone is created with a socket server.
  auto network = rtc::Thread::CreateWithSocketServer();
  auto worker = rtc::Thread::Create();
  auto signaling = rtc::Thread::Create();
  network->Start();
  worker->Start();
  signaling->Start();

  auto factory = webrtc::CreatePeerConnectionFactory(
      network.get(), worker.get(), signaling.get(), nullptr,
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
      nullptr, nullptr);
  ASSERT_TRUE(factory);
  webrtc::PeerConnectionFactoryInterface::Options options;
  // The library's default mask leaves out loopback adapters; 0 leaves out none. The options are
  // set before the connections are created from this factory.
  options.network_ignore_mask = 0;  // loopback is the only network here
  factory->SetOptions(options);

  Waiter waiter;
  Peer a(waiter), b(waiter);
  // The links must be in place before negotiation starts, as OnIceCandidate uses `other` without
  // checking it.
  a.other = &b;
  b.other = &a;
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  auto made_a = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&a));
  auto made_b = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&b));
  ASSERT_TRUE(made_a.ok() && made_b.ok());
  a.pc = made_a.MoveValue();
  b.pc = made_b.MoveValue();

  // The channel is created before the offer so that the offer has a data section to negotiate;
  // without any section there would be no transport to connect.
  auto made_dc = a.pc->CreateDataChannelOrError("smoke", nullptr);
  ASSERT_TRUE(made_dc.ok());
  a.channel = made_dc.MoveValue();
  a.channel->RegisterObserver(&a);

  auto answer_done = [&](webrtc::SessionDescriptionInterface* answer) {
    // The copy is made first, because the next statement gives the answer itself away.
    a.pc->SetRemoteDescription(copy_of(answer), rtc::make_ref_counted<SetObserver>());
    b.pc->SetLocalDescription(std::unique_ptr<webrtc::SessionDescriptionInterface>(answer),
                              rtc::make_ref_counted<SetObserver>());
  };
  auto offer_done = [&](webrtc::SessionDescriptionInterface* offer) {
    // b is given the offer before a applies it locally. Applying it starts a's candidate
    // gathering, and b can take candidates only once it has a remote description.
    b.pc->SetRemoteDescription(copy_of(offer), rtc::make_ref_counted<SetObserver>([&] {
      b.pc->CreateAnswer(rtc::make_ref_counted<CreateObserver>(answer_done).get(), {});
    }));
    a.pc->SetLocalDescription(std::unique_ptr<webrtc::SessionDescriptionInterface>(offer),
                              rtc::make_ref_counted<SetObserver>());
  };
  // This only starts the chain: offer, b's remote description, answer, a's remote description. The
  // steps run from callbacks while the test thread waits below.
  a.pc->CreateOffer(rtc::make_ref_counted<CreateObserver>(offer_done).get(), {});

  // Both ends have to be open: a to be able to send, and b so that its observer is in place for
  // the message.
  ASSERT_TRUE(waiter.wait([&] { return a.open && b.open; })) << "data channel did not open";
  const std::string message = "hello over loopback";
  ASSERT_TRUE(a.channel->Send(webrtc::DataBuffer(message)));
  ASSERT_TRUE(waiter.wait([&] { return b.received == message; }));

  // Taken down from the outside in: observers first, since the peers are locals of this test, then
  // the connections, then the factory, while the three threads it runs on still exist.
  a.channel->UnregisterObserver();
  b.channel->UnregisterObserver();
  a.pc->Close();
  b.pc->Close();
  a.pc = nullptr;
  b.pc = nullptr;
  factory = nullptr;
  rtc::CleanupSSL();
}

}  // namespace
