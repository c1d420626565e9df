// Two of our peer connections over loopback: negotiation, events and the thread they come on,
// data channels, transceivers, statistics, ICE restart and close.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_peer.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/rtc_runtime.h"
#include "webrtc_bridge/webrtc.h"
#include "zorv_rt/log.h"
#include "zorv_rt/log_control.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sched.h>

#include <sstream>
#include <thread>

#include "livekit_ffi/audio_track_source.h"
#include "zorv_platform/audio/sound_priority.h"
#include "zorv_test/thread_policies.h"

namespace {

using namespace bridge_test;
using livekit_ffi::DataState;
using livekit_ffi::PeerConnectionState;
using livekit_ffi::RtcError;

// Ordered, with no limit on retransmissions, so messages arrive complete and in the order they
// were sent.
const livekit_ffi::DataChannelInit kReliable{.ordered = true};
// The limit counts because its flag is set. Zero retransmissions means that a lost message is not
// sent again, and later messages need not wait for it.
const livekit_ffi::DataChannelInit kLossy{.ordered = false, .has_max_retransmits = true, .max_retransmits = 0};

// Two connected peers with a reliable and a lossy channel between them, and a recorder on each of
// the four channel ends. Side a creates the channels; side b receives its ends through its peer
// events.
struct Connected : ::testing::Test {
  Peer a, b;
  std::shared_ptr<livekit_ffi::DataChannel> reliable_a, lossy_a, reliable_b, lossy_b;
  std::shared_ptr<ChannelEvents> reliable_a_events = std::make_shared<ChannelEvents>();
  std::shared_ptr<ChannelEvents> lossy_a_events = std::make_shared<ChannelEvents>();
  std::shared_ptr<ChannelEvents> reliable_b_events = std::make_shared<ChannelEvents>();
  std::shared_ptr<ChannelEvents> lossy_b_events = std::make_shared<ChannelEvents>();

  // Wraps a recorder in the box that a channel takes over. The box shares ownership of the
  // recorder, so the fixture can go on reading it, and its use count tells whether the box still
  // exists.
  static std::unique_ptr<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper> box(
      std::shared_ptr<ChannelEvents> events) {
    return std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(std::move(events));
  }

  void SetUp() override {
    // Linked before negotiation, because candidates start to appear once a local description is
    // set and the early ones would otherwise have nowhere to go.
    link_candidates(a, b);
    // The channels exist before the offer is made, so the first offer already carries the data
    // section and no second negotiation is needed.
    reliable_a = a.pc->create_data_channel("_reliable", kReliable).value();
    lossy_a = a.pc->create_data_channel("_lossy", kLossy).value();
    // Observers go on before negotiation, so the change to Open, for which SetUp waits below,
    // cannot slip past them.
    reliable_a->register_observer(box(reliable_a_events));
    lossy_a->register_observer(box(lossy_a_events));
    ASSERT_TRUE(negotiate(a, b));
    ASSERT_TRUE(a.events->wait_state(PeerConnectionState::Connected));
    ASSERT_TRUE(b.events->wait_state(PeerConnectionState::Connected));
    // A connected state does not mean that the channels have been announced yet, so their arrival
    // on side b is awaited separately.
    ASSERT_TRUE(b.events->rec.wait([&] { return b.events->remote_channels.size() == 2; }));
    // The order of arrival is not relied on: the label decides which channel is which.
    for (auto& channel : b.events->remote_channels) {
      if (channel->label() == "_reliable") {
        reliable_b = channel;
        reliable_b->register_observer(box(reliable_b_events));
      } else {
        lossy_b = channel;
        lossy_b->register_observer(box(lossy_b_events));
      }
    }
    // Two channels with the same label would satisfy the count above but leave one of these
    // pointers null.
    ASSERT_TRUE(reliable_b && lossy_b);
    // The tests send straight away, and a send on a channel that is not open yet is refused.
    ASSERT_TRUE(reliable_a_events->wait_state(DataState::Open));
    ASSERT_TRUE(lossy_a_events->wait_state(DataState::Open));
  }
};

// The expected name has 15 characters, the most that Linux keeps for a thread name, so
// "signaling_thread" loses its last letter.
TEST_F(Connected, EventsAndCompletionsArriveOnTheSignalingThread) {
  EXPECT_EQ(last_completion_thread(), "signaling_threa");
  // The recorder is filled from another thread, so its contents are looked at inside read. The
  // check for emptiness keeps the loop from passing without having compared anything.
  a.events->rec.read([&] {
    EXPECT_FALSE(a.events->threads.empty());
    for (const auto& t : a.events->threads) EXPECT_EQ(t, "signaling_threa");
  });
  EXPECT_TRUE(a.events->saw("ice_candidate"));
  EXPECT_TRUE(a.events->saw("ice_gathering_change"));
  EXPECT_TRUE(a.events->saw("standardized_ice_connection_change"));
  EXPECT_TRUE(a.events->saw("negotiation_needed_event"));
  EXPECT_TRUE(b.events->saw("data_channel"));
  reliable_a_events->rec.read([&] {
    for (const auto& t : reliable_a_events->threads) EXPECT_EQ(t, "signaling_threa");
  });
  EXPECT_EQ(a.pc->signaling_state(), livekit_ffi::SignalingState::Stable);
}

TEST_F(Connected, BinaryMessagesBothWaysIncludingAnEmptyOne) {
  // The empty payload checks that a message of no bytes is still delivered as a message. The last
  // one holds 0 and 255, so a text-like treatment that stops at a zero byte would show.
  const std::vector<std::vector<uint8_t>> payloads = {bytes("first"), {}, {0, 1, 2, 255}};
  for (const auto& p : payloads) {
    ASSERT_TRUE(reliable_a->send(p, true));
    ASSERT_TRUE(lossy_a->send(p, true));
    ASSERT_TRUE(reliable_b->send(p, true));
    ASSERT_TRUE(lossy_b->send(p, true));
  }
  for (auto* events : {reliable_a_events.get(), lossy_a_events.get(), reliable_b_events.get(), lossy_b_events.get()}) {
    // Each end receives what the opposite end sent, so all four recorders expect the same three
    // messages.
    ASSERT_TRUE(events->wait_messages(payloads.size()));
    events->rec.read([&] {
      // The reliable channel keeps order; over loopback the lossy one delivers all three too.
      for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_TRUE(events->messages[i].second);
        // Contents are compared by position just for the reliable ends, since an unordered channel
        // may deliver them in another order. The binary flag is the same for all three and can be
        // checked on both kinds.
        if (events == reliable_a_events.get() || events == reliable_b_events.get()) {
          EXPECT_EQ(events->messages[i].first, payloads[i]);
        }
      }
    });
  }
  EXPECT_EQ(reliable_b->label(), "_reliable");
  EXPECT_EQ(lossy_b->label(), "_lossy");
  // Both ends must agree on the channel's number, although one end created the channel and the
  // other was told of it.
  EXPECT_EQ(reliable_a->id(), reliable_b->id());
}

// The second argument of send marks the message as binary. False has to arrive as false, with the
// bytes themselves unchanged.
TEST_F(Connected, TextMessagesKeepTheirFlag) {
  ASSERT_TRUE(reliable_a->send(bytes("hi"), false));
  ASSERT_TRUE(reliable_b_events->wait_messages(1));
  reliable_b_events->rec.read([&] {
    EXPECT_EQ(reliable_b_events->messages[0].first, bytes("hi"));
    EXPECT_FALSE(reliable_b_events->messages[0].second);
  });
}

TEST_F(Connected, ASecondObserverReplacesTheFirst) {
  // The recorder now has three owners: the fixture, the box inside the channel, and this copy.
  auto first = reliable_b_events;
  auto second = std::make_shared<ChannelEvents>();
  reliable_b->register_observer(box(second));
  EXPECT_EQ(first.use_count(), 2);  // the fixture's and this one: the box was dropped
  ASSERT_TRUE(reliable_a->send(bytes("x"), true));
  ASSERT_TRUE(second->wait_messages(1));
  // The message went to the new observer alone. Waiting on the second recorder first makes sure
  // that delivery has happened before the first is found empty.
  EXPECT_TRUE(first->rec.read([&] { return first->messages.empty(); }));
  // The channel has two holders on this side, the fixture and the list in the peer's events. Both
  // must let go before the wrapper is destroyed and its box with it.
  reliable_b.reset();
  b.events->rec.update([&] { b.events->remote_channels.clear(); });
  EXPECT_EQ(second.use_count(), 1);  // destroying the wrapper dropped its box once
}

TEST_F(Connected, StatisticsHoldTransportAndDataChannelEntries) {
  auto json = nlohmann::json::parse(get_stats(*a.pc));
  EXPECT_EQ(last_completion_thread(), "signaling_threa");
  std::set<std::string> types;
  // An entry without a type is counted as an empty string instead of throwing, so just the missing
  // kinds fail the checks below.
  for (const auto& [id, entry] : json.items()) types.insert(entry.value("type", ""));
  EXPECT_TRUE(types.contains("transport"));
  EXPECT_TRUE(types.contains("data-channel"));
  EXPECT_TRUE(types.contains("candidate-pair"));
}

TEST_F(Connected, IceRestartRenegotiates) {
  // Taken as text before the restart, because the connection's current description is replaced by
  // the negotiation.
  auto before = a.pc->current_local_description()->stringify();
  ASSERT_TRUE(negotiate(a, b, {.ice_restart = true}));
  auto after = a.pc->current_local_description()->stringify();
  // The attribute name takes 12 of the 20 characters, which leaves 8 for the start of the value
  // and whatever follows it. If the attribute were missing, find would return npos and substr
  // would throw, so the test cannot pass on two empty strings.
  auto ufrag = [](const std::string& sdp) { return sdp.substr(sdp.find("a=ice-ufrag:"), 20); };
  EXPECT_NE(ufrag(before), ufrag(after));
  ASSERT_TRUE(a.events->wait_state(PeerConnectionState::Connected));
  // Open channels survive the restart: the same channel objects carry a message afterwards without
  // being created again.
  ASSERT_TRUE(reliable_a->send(bytes("after restart"), true));
  ASSERT_TRUE(reliable_b_events->wait_messages(1));
}

// The closing side sees its final states as soon as close returns, so they are read without
// waiting. The other side learns of it over the network and has to be waited for.
TEST_F(Connected, CloseEndsEveryState) {
  a.pc->close();
  EXPECT_EQ(a.pc->signaling_state(), livekit_ffi::SignalingState::Closed);
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_EQ(a.pc->ice_connection_state(), livekit_ffi::IceConnectionState::Closed);
  EXPECT_EQ(reliable_a->state(), DataState::Closed);
  EXPECT_EQ(lossy_a->state(), DataState::Closed);
  // A send after close is refused through its return value, not by an exception.
  EXPECT_FALSE(reliable_a->send(bytes("late"), true));
  ASSERT_TRUE(reliable_b_events->wait_state(DataState::Closed));
  // Closing keeps the object usable for reads.
  EXPECT_NE(a.pc->current_local_description(), nullptr);
}

// Before negotiation there is no description to give, and the getters answer with a null pointer,
// which callers must check before they call stringify on it.
TEST(PeerConnection, DescriptionsBeforeNegotiationAreNull) {
  Peer a;
  EXPECT_EQ(a.pc->current_local_description(), nullptr);
  EXPECT_EQ(a.pc->current_remote_description(), nullptr);
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::New);
}

// No second peer exists here, so the channel cannot leave Connecting. The send reports false, and
// the caller has to wait for Open and try again.
TEST(PeerConnection, SendBeforeOpenIsRefused) {
  Peer a;
  auto channel = a.pc->create_data_channel("_reliable", kReliable).value();
  EXPECT_EQ(channel->state(), DataState::Connecting);
  EXPECT_FALSE(channel->send(bytes("x"), true));
}

// The creation functions return their error as one string, and SdpParseError::parse splits it back
// into the offending line and a description.
TEST(PeerConnection, ParseFailuresCarryTheOffendingLine) {
  auto candidate = livekit_ffi::create_ice_candidate("0", 0, "candidate:garbage");
  ASSERT_FALSE(candidate);
  auto error = livekit_ffi::SdpParseError::parse(candidate.error());
  EXPECT_EQ(error.line, "candidate:garbage");
  EXPECT_FALSE(error.description.empty());

  // The second line has no "x=" form, which makes the whole description fail, not just that line.
  auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, "v=0\r\nbogus\r\n");
  ASSERT_FALSE(desc);
  EXPECT_FALSE(livekit_ffi::SdpParseError::parse(desc.error()).description.empty());
}

// The values of `attribute` ("a=ice-pwd:") in an SDP.
std::vector<std::string> sdp_values(const std::string& sdp, const std::string& attribute) {
  std::vector<std::string> values;
  // The search resumes one character past the last hit, so an SDP with several media sections
  // yields one value per occurrence, in the order of the text.
  for (size_t at = sdp.find(attribute); at != std::string::npos; at = sdp.find(attribute, at + 1)) {
    const size_t start = at + attribute.size();
    // The value runs to the next CR or LF. In "a=ice-pwd:abc\r\n" the value starts at 10 and the
    // break is at 13, which gives 3 characters. Without a break the length comes out larger than
    // the text, and substr stops at its end.
    values.push_back(sdp.substr(start, sdp.find_first_of("\r\n", start) - start));
  }
  return values;
}

// The library logs every candidate it gathers or pairs with the ICE user fragment and password
// inside, and a failed parse with the text it failed on: the forwarded lines of a whole call,
// at the most detailed level, carry neither password.
TEST(PeerConnection, TheLibrarysLinesOfACallCarryNoIcePassword) {
  // The sink below writes into this stream by reference, so the stream must outlive the time that
  // the sink is installed.
  std::ostringstream captured;
  zorv_rt::set_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  // Sink and filter are in place before forwarding is initialised, because the library's sink is
  // registered only if debug records of "libwebrtc" are kept at that moment.
  zorv_rt::apply_log_filter(zorv_rt::parse_log_filter("libwebrtc=trace").filter);
  webrtc_bridge::webrtc::ffi::init_log_forwarding();
  std::vector<std::string> passwords;
  {
    // The peers live in an inner scope, so the lines that the library writes while tearing them
    // down are captured as well.
    Peer a, b;
    link_candidates(a, b);
    ASSERT_TRUE(a.pc->create_data_channel("_reliable", kReliable));
    ASSERT_TRUE(negotiate(a, b));
    ASSERT_TRUE(a.events->wait_state(PeerConnectionState::Connected));
    ASSERT_TRUE(b.events->wait_state(PeerConnectionState::Connected));
    // Passwords are collected from both ends, since each end also logs the candidates it got from
    // the other.
    for (auto* peer : {&a, &b}) {
      auto local = peer->pc->current_local_description();
      ASSERT_TRUE(local);
      for (auto& pwd : sdp_values(local->stringify(), "a=ice-pwd:")) passwords.push_back(pwd);
    }
    // A description on one line: the library's parse failure quotes all of it.
    ASSERT_FALSE(livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer,
                                                         "v=0 a=ice-ufrag:abcd a=ice-pwd:" + passwords.front()));
  }
  // The logging set-up is shared by the whole process, so it is put back for later tests. The
  // refresh comes last, so that it sees the restored filter.
  zorv_rt::set_log_sink(nullptr);
  zorv_rt::apply_log_filter(zorv_rt::LogFilter{});
  webrtc_bridge::webrtc::ffi::refresh_log_forwarding();
  const std::string log = captured.str();
  // Without a password to look for, the final loop would pass without testing anything. The two
  // searches below guard the same way against a log that lacks the very lines that could leak one.
  ASSERT_FALSE(passwords.empty());
  EXPECT_NE(log.find("Gathered candidate: Cand["), std::string::npos) << "the library's candidate lines were not seen";
  EXPECT_NE(log.find("Failed to parse"), std::string::npos) << "the library's parse failure was not seen";
  for (const auto& pwd : passwords) EXPECT_EQ(log.find(pwd), std::string::npos) << pwd << " in the log";
}

// Also covers ownership: adding a candidate takes the library's object out of the wrapper.
TEST(PeerConnection, CandidateTextsAndTakingOut) {
  const std::string line = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";
  auto candidate = livekit_ffi::create_ice_candidate("0", 0, line).value();
  EXPECT_EQ(candidate->candidate(), candidate->stringify());
  EXPECT_EQ(candidate->sdp_mid(), "0");
  EXPECT_NE(candidate->candidate().find("127.0.0.1 50000"), std::string::npos);
  Peer a;
  auto error = add_candidate(*a.pc, candidate);  // no remote description yet: refused
  EXPECT_NE(error.error_type, 0u);
  // The candidate is used up even though adding it failed, so a caller that wants to try again
  // after setting a remote description has to create a new one.
  EXPECT_TRUE(candidate->empty());
}

TEST(PeerConnection, RejectedDescriptionReportsThroughCompletion) {
  Peer a, b;
  // The offer's text is parsed again under the type Answer. The text itself is valid, so what gets
  // refused is the type in the current state.
  auto offer = create_offer(*a.pc).value();
  // An answer is not acceptable in the stable state.
  auto answer = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, offer->stringify()).value();
  auto error = set_remote(*b.pc, std::move(answer));
  EXPECT_NE(error.error_type, 0u);
  EXPECT_FALSE(error.message.empty());
  // The refused description left no remote offer behind, so there is still nothing to answer.
  auto failed = create_answer(*b.pc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_type, 6u);  // invalid state
}

TEST(PeerConnection, AudioAndVideoTransceiversNegotiate) {
  Peer a, b;
  link_candidates(a, b);
  // Audio is added from an existing track and video by media kind without a track; both ways have
  // to lead to a negotiated section.
  auto audio = a.pc->add_transceiver(a.factory->create_device_audio_track("mic"), {.direction = 0, .stream_ids = {"s"}});
  ASSERT_TRUE(audio) << audio.error();
  auto video = a.pc->add_transceiver_for_media(livekit_ffi::MediaType::Video, {.direction = 1});
  ASSERT_TRUE(video) << video.error();
  ASSERT_TRUE(negotiate(a, b));
  // Side b added nothing itself, so its two tracks come from the remote description.
  ASSERT_TRUE(b.events->rec.wait([&] { return b.events->tracks.size() == 2; }));
  auto transceivers = a.pc->get_transceivers();
  // The transceivers are listed in the order they were added, which the checks by index rely on.
  ASSERT_EQ(transceivers.size(), 2u);
  EXPECT_EQ(transceivers[0]->media_type(), livekit_ffi::MediaType::Audio);
  EXPECT_EQ(transceivers[1]->media_type(), livekit_ffi::MediaType::Video);
  // The mid is assigned by negotiation, so a non-empty value shows that the section was agreed on.
  EXPECT_FALSE(transceivers[0]->mid().empty());
  // Side a asked for direction 1 and side b just receives, so the negotiated direction equals the
  // requested one.
  EXPECT_EQ(transceivers[1]->current_direction(), 1u);
  // Remote tracks come out of the track cache: the same wrapper each time.
  auto remote = b.events->rec.read([&] { return b.events->tracks[0]; });
  EXPECT_EQ(remote->receiver()->track(), remote->receiver()->track());

  // Parameters read back, changed and written.
  auto sender = (*video)->sender();
  // What is read here carries a transaction id, which ties the later write to this read.
  auto params = sender->get_parameters();
  ASSERT_FALSE(params.encodings.empty());
  // The flag has to be set together with the number, because an encoding whose flag is false
  // counts as having no limit.
  params.encodings[0].has_max_bitrate_bps = true;
  params.encodings[0].max_bitrate_bps = 300'000;
  ASSERT_TRUE(sender->set_parameters(params));
  EXPECT_EQ(sender->get_parameters().encodings[0].max_bitrate_bps, 300'000);
  // Parameters are written back under the id of the latest read. A foreign id is refused, which
  // keeps a caller from overwriting settings with an outdated copy.
  params.transaction_id = "stale";
  auto refused = sender->set_parameters(params);
  ASSERT_FALSE(refused);
  EXPECT_NE(RtcError::parse(refused.error()).error_type, 0u);

  // The track is removed through its sender, the object that the transceiver handed out.
  auto removed = a.pc->remove_track((*audio)->sender());
  EXPECT_TRUE(removed) << removed.error();
}

// A server address that cannot be parsed stops creation. The factory reports this as an error
// string with a numeric prefix before the message, and no connection object comes back.
TEST(PeerConnectionFactory, RefusedConfigurationIsAnInternalErrorAndReleasesTheBox) {
  auto factory = livekit_ffi::create_default_peer_connection_factory();
  auto events = std::make_shared<PeerEvents>();
  livekit_ffi::RtcConfiguration config;
  config.ice_servers = {{{"not-a-url"}, "", ""}};
  auto made = factory->create_peer_connection(
      config, std::make_unique<webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper>(events));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "0000000a00000000000000failed to initialize pc");
  // The observer box had been moved into the call, and the failure destroyed it: this test's own
  // pointer is the last owner.
  EXPECT_EQ(events.use_count(), 1);
}

TEST(PeerConnectionFactory, ConfigurationWithoutServersGathersContinually) {
  auto factory = livekit_ffi::create_peer_connection_factory({.loopback_only = true});
  auto events = std::make_shared<PeerEvents>();
  auto pc = factory->create_peer_connection(
      {.ice_servers = {}, .continual_gathering_policy = 1, .ice_transport_type = 3},
      std::make_unique<webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper>(events));
  ASSERT_TRUE(pc);
  // The configuration of a live connection can be changed. The gathering policy is repeated
  // unchanged here, and just the transport type differs.
  EXPECT_TRUE((*pc)->set_configuration({.ice_servers = {}, .continual_gathering_policy = 1, .ice_transport_type = 1}));
  // This test and the box inside the connection. Changing the configuration neither dropped nor
  // duplicated the box.
  EXPECT_EQ(events.use_count(), 2);
  // Resets the pointer held inside the result, not the result itself, which still counts as a
  // success but now holds null.
  pc->reset();
  EXPECT_EQ(events.use_count(), 1);  // one release with the connection
}

TEST(PeerConnectionFactory, CapabilitiesFromTheLibrary) {
  auto factory = livekit_ffi::create_default_peer_connection_factory();
  auto video = factory->rtp_sender_capabilities(livekit_ffi::MediaType::Video);
  auto audio = factory->rtp_receiver_capabilities(livekit_ffi::MediaType::Audio);
  // Codecs are found by their full MIME type, so the checks depend neither on their order nor on
  // how many there are.
  auto has = [](const auto& caps, const std::string& mime) {
    return std::any_of(caps.codecs.begin(), caps.codecs.end(), [&](const auto& c) { return c.mime_type == mime; });
  };
  EXPECT_TRUE(has(video, "video/VP8"));
  EXPECT_TRUE(has(video, "video/rtx"));
  EXPECT_TRUE(has(audio, "audio/opus"));
  EXPECT_FALSE(video.header_extensions.empty());
}

// Names are compared here in full, before the system shortens them for the thread. An unknown or
// empty name does not carry sound.
TEST(PeerConnectionFactory, OnlyTheQueuesOfAVoiceCarrySound) {
  for (const auto& [name, carries] : std::vector<std::pair<std::string, bool>>{
           {"AudioEncoder", true}, {"TaskQueuePacedSender", true}, {"AudioSourceCapture", true},
           {"rtp_send_controller", false}, {"EncoderQueue", false}, {"DecodingQueue", false},
           {"IncomingVideoStream", false}, {"rtc-low-prio", false}, {"", false}})
    EXPECT_EQ(livekit_ffi::carries_sound(name), carries) << name;
}

// In a call with a voice and a picture, where the user may run threads in real time: the voice
// is encoded and paced at the sound priority, and the library's other queues (the picture's
// decoder among them, which it asks to run near the top of the real-time range) run as
// ordinary threads, behind every thread that moves sound.
TEST(PeerConnectionFactory, TheLibrarysQueuesRunBehindSoundUnlessTheyCarryIt) {
  zorv_platform::audio::SoundPriority allowed;
  // The attempt is made on a short-lived thread, so the test's own thread keeps its ordinary
  // policy and the threads it starts later inherit nothing from the probe.
  std::thread([&] { allowed = zorv_platform::audio::raise_to_sound_priority(); }).join();
  if (allowed != zorv_platform::audio::SoundPriority::real_time) GTEST_SKIP() << "no real-time threads here";
  Peer a, b;
  link_candidates(a, b);
  // A 48000 Hz source with one channel. With the track made from it, the call has a voice to
  // encode, which brings the encoder and pacer queues into being.
  auto source = livekit_ffi::new_audio_track_source({}, 48000, 1, 0);
  auto voice = a.factory->create_audio_track("voice", source);
  ASSERT_TRUE(voice);
  ASSERT_TRUE(a.pc->add_transceiver(voice, {.direction = 0, .stream_ids = {"s"}}));
  ASSERT_TRUE(a.pc->add_transceiver_for_media(livekit_ffi::MediaType::Video, {.direction = 0}));
  ASSERT_TRUE(negotiate(a, b));
  ASSERT_TRUE(a.events->wait_state(PeerConnectionState::Connected));
  // Linux reports the reset-on-fork flag together with the policy, so the value read from a thread
  // is the combination and not plain SCHED_RR.
  const int sound = SCHED_RR | SCHED_RESET_ON_FORK;
  // Thread names as the system keeps them, cut to 15 characters: "TaskQueuePacedSender" becomes
  // "TaskQueuePacedS" and "rtp_send_controller" becomes "rtp_send_contro".
  const std::vector<std::pair<std::string, int>> expected{
      {"AudioEncoder", sound}, {"TaskQueuePacedS", sound}, {"DecodingQueue", SCHED_OTHER},
      {"rtp_send_contro", SCHED_OTHER}};
  // Holds when each name has at least one thread and all threads of that name run under the
  // expected policy.
  auto settled = [&] {
    for (const auto& [name, policy] : expected) {
      auto policies = zorv_test::policies_of_threads(name);
      if (policies.empty() || std::ranges::count(policies, policy) != std::ssize(policies)) return false;
    }
    return true;
  };
  // Queues start their threads at different moments and a thread sets its policy after it has
  // started, so the state is polled every 10 ms for up to kWait.
  for (auto end = std::chrono::steady_clock::now() + kWait; !settled() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  // The policies are read again after the wait, so that a timeout names the thread and the policy
  // that were wrong instead of reporting a bare false.
  for (const auto& [name, policy] : expected) {
    auto policies = zorv_test::policies_of_threads(name);
    EXPECT_FALSE(policies.empty()) << "no thread " << name;
    for (int p : policies) EXPECT_EQ(p, policy) << name;
  }
}

TEST(RtcRuntime, SslIsUpWhileAnyRuntimeLives) {
  // The count belongs to the process, so this also demands that the tests before it released their
  // factories.
  ASSERT_EQ(livekit_ffi::RtcRuntime::live_runtimes(), 0);
  auto first = livekit_ffi::create_default_peer_connection_factory();
  auto second = livekit_ffi::create_default_peer_connection_factory();
  EXPECT_EQ(livekit_ffi::RtcRuntime::live_runtimes(), 2);
  first.reset();
  // Dropping one of two runtimes must leave the shared SSL state up for the other.
  EXPECT_EQ(livekit_ffi::RtcRuntime::live_runtimes(), 1);
  second.reset();
  EXPECT_EQ(livekit_ffi::RtcRuntime::live_runtimes(), 0);
  // After the count has fallen to zero, a new factory must be able to bring everything up again in
  // the same process.
  auto again = livekit_ffi::create_default_peer_connection_factory();
  EXPECT_EQ(livekit_ffi::RtcRuntime::live_runtimes(), 1);
}

TEST(RtcRuntime, TrackCacheGivesOneWrapperAndForgetsDeadOnes) {
  auto factory = livekit_ffi::create_default_peer_connection_factory();
  auto runtime = factory->runtime();
  auto track = factory->create_device_audio_track("mic");
  ASSERT_TRUE(track);
  EXPECT_NE(std::dynamic_pointer_cast<livekit_ffi::AudioTrack>(track), nullptr);
  EXPECT_EQ(track->id(), "mic");
  // Holding the library's own track keeps it alive after the wrapper is gone, so the cache can be
  // asked for the same track twice.
  auto raw = track->rtc_track_ref();
  // While a wrapper exists, a lookup by the library's track returns that same object, so callers
  // can compare tracks by pointer.
  EXPECT_EQ(runtime->get_or_create_media_stream_track(raw), track);
  const auto* first_wrapper = track.get();
  track.reset();
  // The cache does not keep wrappers alive: once the last user lets go, the entry no longer
  // counts.
  EXPECT_EQ(runtime->track_cache_size(), 0u);
  // The track is still there but its wrapper is not, so the lookup has to make a new one.
  auto again = runtime->get_or_create_media_stream_track(raw);
  EXPECT_NE(again, nullptr);
  (void)first_wrapper;
  // Each of these wrappers dies at the end of its own statement. The size of 1 afterwards is the
  // one still held by the variable above, so 50 dead entries did not pile up.
  for (int i = 0; i < 50; ++i) factory->create_device_audio_track("t" + std::to_string(i));
  EXPECT_EQ(runtime->track_cache_size(), 1u);
}

TEST(RtcRuntime, RandomUuids) {
  auto id = livekit_ffi::create_random_uuid();
  // 32 hexadecimal digits and 4 hyphens. Index 14 follows two groups of 8 and 4 digits with their
  // hyphens (8 + 1 + 4 + 1), which is where a UUID states its version, 4 for a random one.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, livekit_ffi::create_random_uuid());
}

}  // namespace

namespace {

TEST(PeerConnection, ATransceiverOutlivingItsConnectionIsSafe) {
  // Declared outside the inner scope, so that it is still there after both peers are destroyed.
  std::shared_ptr<livekit_ffi::RtpTransceiver> kept;
  std::shared_ptr<bridge_test::PeerEvents> events;
  {
    bridge_test::Peer a, b;
    bridge_test::link_candidates(a, b);
    kept = a.pc->add_transceiver_for_media(livekit_ffi::MediaType::Audio, {.direction = 2}).value();
    ASSERT_TRUE(bridge_test::negotiate(a, b));
    ASSERT_TRUE(a.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
    // Shares the recorder, because the peer's own pointer to it goes away at the end of the scope.
    events = a.events;
    a.pc.reset();  // the wrapper goes while the library connection lives on in `kept`
    EXPECT_TRUE(events->wait_state(livekit_ffi::PeerConnectionState::Closed));  // told on the signaling thread
  }
  // The transceiver still answers from the library's object that it holds, with the mid it got in
  // the negotiation.
  EXPECT_FALSE(kept->mid().empty());
  EXPECT_EQ(events.use_count(), 1);  // the box went with the wrapper
}

}  // namespace
