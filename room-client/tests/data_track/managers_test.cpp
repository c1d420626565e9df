// The local and remote data-track managers on their own: publications and the server's
// answers, frames out and in, subscriptions, and what ends them.
#include <gtest/gtest.h>

#include "data_track/local_manager.h"
#include "data_track/remote_manager.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace livekit::data_track {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wraps one receive in a coroutine that block_on can run from the test's own thread. The result is
// passed on as it is, so an empty optional means the channel gave nothing more. The receiver is
// taken by reference and must outlive the wait, which holds here because block_on returns only
// when the receive is done.
template <class T>
asio::awaitable<std::optional<T>> next(zorv_rt::mpsc::Receiver<T>& rx) {
  co_return co_await rx.recv();
}

class ManagersTest : public ::testing::Test {
 public:
  // Reads clock_ while building rt_, which works because clock_ is declared before rt_ and members
  // are built in order of declaration. With the two swapped, the runtime would be given a pointer
  // that is not yet constructed.
  ManagersTest() : rt_(options(clock_)) {}
  // The runtime shares the fixture's manual clock, so a timeout in a manager passes when a test
  // advances the clock and not through real waiting.
  static zorv_rt::RuntimeOptions options(std::shared_ptr<zorv_rt::ManualClock> clock) {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = std::move(clock);
    return o;
  }

  // Must run before any helper that uses local_in_ or local_out_, since those are empty until
  // then. The input sender is copied into the fixture and also handed to the manager, which thus
  // holds a sender to its own queue.
  void start_local(LocalManagerOptions o = {}) {
    auto [in_tx, in_rx] = zorv_rt::mpsc::channel<LocalInput>(512);
    auto [out_tx, out_rx] = zorv_rt::mpsc::channel<LocalOutput>(512);
    local_in_.emplace(in_tx);
    local_out_.emplace(std::move(out_rx));
    local_task_.emplace(rt_.spawn(run_local_manager(std::move(o), std::move(in_rx), in_tx, std::move(out_tx))));
  }
  void start_remote(RemoteManagerOptions o = {}) {
    auto [in_tx, in_rx] = zorv_rt::mpsc::channel<RemoteInput>(512);
    auto [out_tx, out_rx] = zorv_rt::mpsc::channel<RemoteOutput>(512);
    // Replaces whatever stats the caller's options held, so that the counters a test reads through
    // stats_ are the ones this manager writes.
    o.stats = stats_;
    remote_in_.emplace(in_tx);
    remote_out_.emplace(std::move(out_rx));
    remote_task_.emplace(rt_.spawn(run_remote_manager(std::move(o), std::move(in_rx), in_tx, std::move(out_tx))));
  }

  // Blocks until the manager emits its next output and takes exactly one. Outputs are read
  // strictly in order, so a test has to consume earlier ones, such as frame packets, before it can
  // see a later request. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  LocalOutput local_output() {
    auto o = rt_.block_on(next(*local_out_));
    EXPECT_TRUE(o);
    return o ? std::move(*o) : LocalOutput{};
  }
  RemoteOutput remote_output() {
    auto o = rt_.block_on(next(*remote_out_));
    EXPECT_TRUE(o);
    return o ? std::move(*o) : RemoteOutput{};
  }
  // try_send does not wait, so a full queue fails the test instead of blocking it. The 512 slots
  // are ample: the largest burst here is ten packets. ASSERT leaves only this helper, and the test
  // body carries on after a failure.
  void local(LocalInput in) { ASSERT_TRUE(local_in_->try_send(std::move(in))); }
  void remote(RemoteInput in) { ASSERT_TRUE(remote_in_->try_send(std::move(in))); }
  void engine_local(EngineLocalInput in) { local(LocalInput{local_input::FromEngine{std::move(in)}}); }
  void engine_remote(EngineRemoteInput in) { remote(RemoteInput{remote_input::FromEngine{std::move(in)}}); }

  // Starts a publication and answers it as the server; the publish request is returned too.
  std::pair<zorv_rt::JoinHandle<PublishResult>, local_output::PublishRequest> begin_publish(std::string name) {
    // Spawned, not blocked on, because publishing finishes only after the server's answer, and the
    // calling test has yet to send that. Blocking here would wait forever.
    auto h = rt_.spawn(publish_data_track(*local_in_, DataTrackOptions{std::move(name), {}, {}}));
    // Takes the next output to be the publish request, so earlier outputs must already have been
    // read. The handle in it is what an answer has to repeat.
    auto out = local_output();
    auto* request = std::get_if<local_output::PublishRequest>(&out);
    EXPECT_TRUE(request);
    return {std::move(h), request ? *request : local_output::PublishRequest{}};
  }

  static lp::DataTrackInfo accepted(Handle handle, std::string sid, std::string name) {
    lp::DataTrackInfo info;
    // The manager finds the waiting publication by this handle, so it must be the one from the
    // publish request.
    info.pub_handle = handle;
    info.sid = std::move(sid);
    info.name = std::move(name);
    return info;
  }

  // Builds Alice's whole current list of tracks, not a change to it: a sid missing from a later
  // list counts as unpublished, and an empty list removes everything she had.
  engine_input::ParticipantTracks alice_publishes(std::vector<std::string> sids, bool encrypted = false) {
    engine_input::ParticipantTracks::Participant alice{"alice", "PA_1", {}};
    for (auto& sid : sids) {
      lp::DataTrackInfo t;
      t.sid = sid;
      t.name = "n" + sid;
      t.encryption = encrypted ? lp::Encryption::Type::Gcm : lp::Encryption::Type::None;
      alice.tracks.push_back(t);
    }
    return engine_input::ParticipantTracks{{alice}};
  }

  // Alice publishes DTR_1 and we subscribe; the server gives it handle 5.
  DataTrackSubscription subscribed(bool encrypted = false) {
    engine_remote(alice_publishes({"DTR_1"}, encrypted));
    auto published = remote_output();
    auto* p = std::get_if<remote_output::TrackPublished>(&published);
    EXPECT_TRUE(p);
    // Copies the track out of the output variant, so it can be used apart from the message it came
    // in.
    auto track = p->track;
    EXPECT_EQ(track.info().publisher_identity, "alice");
    // Runs in the background because subscribing completes only when the server has assigned a
    // handle. The test first has to read the subscription request and then send that handle.
    auto pending = rt_.spawn(track.subscribe());
    auto update = remote_output();
    auto* u = std::get_if<remote_output::SubscriptionUpdate>(&update);
    EXPECT_TRUE(u && u->sid == "DTR_1" && u->subscribe);
    // Ties handle 5 to DTR_1. Packets carry just the handle, so from here on a test must use 5 in
    // its packets for them to reach this subscription.
    engine_remote(engine_input::SubscriberHandles{{{5, lp::PublishedDataTrack{"alice", "PA_1", "DTR_1"}}}});
    auto sub = rt_.block_on(pending.join());
    EXPECT_TRUE(sub && *sub);
    return std::move(**sub);
  }

  std::shared_ptr<zorv_rt::ManualClock> clock_ = std::make_shared<zorv_rt::ManualClock>();
  std::shared_ptr<RemoteTrackStats> stats_ = std::make_shared<RemoteTrackStats>();
  // Declared after the clock it is built from and before the channel ends and task handles, so
  // those are destroyed first, while the runtime still exists.
  zorv_rt::Runtime rt_;
  // Optional, as are the members below, because a test starts only the managers it needs and there
  // is nothing to hold until then.
  std::optional<zorv_rt::mpsc::Sender<LocalInput>> local_in_;
  std::optional<zorv_rt::mpsc::Receiver<LocalOutput>> local_out_;
  std::optional<zorv_rt::JoinHandle<void>> local_task_;
  std::optional<zorv_rt::mpsc::Sender<RemoteInput>> remote_in_;
  std::optional<zorv_rt::mpsc::Receiver<RemoteOutput>> remote_out_;
  std::optional<zorv_rt::JoinHandle<void>> remote_task_;
};

TEST_F(ManagersTest, APublishedTrackSendsFramesUntilUnpublished) {
  start_local();
  auto [pending, request] = begin_publish("telemetry");
  EXPECT_EQ(request.name, "telemetry");
  EXPECT_EQ(request.encryption, lp::Encryption::Type::None);
  engine_local(engine_input::Published{accepted(request.handle, "DTR_7", "telemetry")});
  auto result = rt_.block_on(pending.join());
  ASSERT_TRUE(result && *result);
  LocalDataTrack track = **result;
  EXPECT_EQ(track.info().sid, "DTR_7");
  EXPECT_TRUE(track.is_published());

  // Three-byte frames fit in one packet each, so three pushes give three outputs, with frame
  // numbers 0, 1 and 2 counted from the start of the publication.
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(track.try_push(DataTrackFrame{{i, i, i}, std::nullopt}));
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto out = local_output();
    auto* frame = std::get_if<local_output::FramePackets>(&out);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->packets.size(), 1u);
    auto h = read_header(frame->packets[0]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->handle, request.handle);
    EXPECT_EQ(h->frame_number, i);
  }

  // The server's published-tracks list has it, for a resume.
  auto [q_tx, q_rx] = zorv_rt::oneshot::channel<std::vector<lp::DataTrackInfo>>();
  local(LocalInput{local_input::PublishedTracks{std::move(q_tx)}});
  auto list = rt_.block_on(q_rx.recv());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].sid, "DTR_7");

  // The three frame outputs were read above, so the next output must be the unpublish request.
  // Afterwards the track object still exists, but a push reports NotPublished.
  rt_.block_on(track.unpublish());
  auto out = local_output();
  auto* gone = std::get_if<local_output::UnpublishRequest>(&out);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->handle, request.handle);
  auto refused = track.try_push(DataTrackFrame{{1}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PushFrameError::Kind::NotPublished);
}

TEST_F(ManagersTest, RefusalsAndTimeoutsReachThePublisher) {
  start_local();
  using K = PublishError::Kind;
  using Why = engine_input::PublishRefused::Why;
  struct Case {
    Why why;
    const char* message;
    const char* text;
  };
  // The first three reasons have fixed texts and come with an empty message. Internal has none of
  // its own and shows the server's message, so "quota" ends up after the common prefix. The name
  // "x" is used four times, which works because a refused publication does not hold on to its
  // name.
  for (auto c : {Case{Why::NotAllowed, "", "failed to publish data track: not allowed"},
                 Case{Why::InvalidName, "", "failed to publish data track: invalid name"},
                 Case{Why::DuplicateName, "", "failed to publish data track: a track with this name is already published"},
                 Case{Why::Internal, "quota", "failed to publish data track: quota"}}) {
    auto [pending, request] = begin_publish("x");
    engine_local(engine_input::PublishRefused{request.handle, c.why, c.message});
    auto result = rt_.block_on(pending.join());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), c.text);
  }

  // An empty name never reaches the server.
  auto empty = rt_.block_on(publish_data_track(*local_in_, DataTrackOptions{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, K::InvalidName);

  // No answer: the publication times out, and a late acceptance is taken down again.
  auto [pending, request] = begin_publish("slow");
  // Waits for the timer to be armed before the clock moves. If the clock jumped ten seconds first,
  // a timer set afterwards would count from the new time and the join below would never return.
  ASSERT_TRUE(clock_->wait_for_pending(1));
  clock_->advance(10s);
  auto result = rt_.block_on(pending.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, K::Timeout);
  // The unpublish request follows from the timeout alone and carries the handle of the request
  // that went unanswered, in case the server did act on it.
  auto out = local_output();
  auto* down = std::get_if<local_output::UnpublishRequest>(&out);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->handle, request.handle);
}

TEST_F(ManagersTest, ShutdownEndsPublicationsAndAnswersWaitingOnes) {
  start_local();
  auto [first, request] = begin_publish("a");
  engine_local(engine_input::Published{accepted(request.handle, "DTR_1", "a")});
  auto track = rt_.block_on(first.join());
  ASSERT_TRUE(track && *track);
  // Left unanswered on purpose, so that shutdown meets one publication that is live and one still
  // waiting. The waiting one must end with Closed, or its caller would hang.
  auto [second, ignored] = begin_publish("b");
  local(LocalInput{local_input::Shutdown{}});
  auto result = rt_.block_on(second.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, PublishError::Kind::Closed);
  // Joining first makes sure the manager has finished, so the check of the track's state does not
  // race with the shutdown.
  rt_.block_on(local_task_->join());
  EXPECT_FALSE((*track)->is_published());
}

TEST_F(ManagersTest, SubscribedFramesArriveInOrderAndEndWithTheTrack) {
  start_remote();
  auto sub = subscribed();
  // One counter runs through all five frames, as packetize advances it. Each 20,000-byte frame
  // needs two packets, so ten packets with consecutive sequence numbers are sent.
  std::uint16_t seq = 0;
  for (std::uint32_t i = 0; i < 5; ++i) {
    WireFrame f;
    f.payload = std::vector<std::uint8_t>(20'000, static_cast<std::uint8_t>(i));
    f.user_timestamp = 1000 + i;
    for (auto& p : packetize(f, 5, i, seq)) engine_remote(engine_input::PacketReceived{p});
  }
  // Reading starts only after every packet has been queued, so the subscription has to be able to
  // hold the finished frames until they are read. Payload and timestamp both depend on i, which
  // exposes a swapped or lost frame.
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto frame = rt_.block_on(sub.recv());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, std::vector<std::uint8_t>(20'000, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(frame->user_timestamp, 1000 + i);
  }
  EXPECT_EQ(stats_->frames_delivered.load(), 5u);

  // Alice no longer lists the track: it is unpublished and the subscription ends.
  engine_remote(alice_publishes({}));
  auto out = remote_output();
  auto* gone = std::get_if<remote_output::TrackUnpublished>(&out);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->sid, "DTR_1");
  EXPECT_FALSE(rt_.block_on(sub.recv()));
}

TEST_F(ManagersTest, HostilePacketsAreDroppedAndTheTrackGoesOn) {
  start_remote();
  auto sub = subscribed();
  std::uint16_t seq = 0;
  WireFrame f;
  f.payload = {1, 2, 3};
  auto good = packetize(f, 5, 0, seq)[0];
  auto other_handle = good;
  rewrite_handle(other_handle, 6);
  auto bad_index = good;
  // Byte 10 is the low byte of the packet index, so this claims index 9 in a frame of one packet.
  // It shares frame number 0 with the good packet, which must still be accepted afterwards.
  bad_index[10] = 9;
  // In turn: no bytes, one byte, a full header of 0xff, a handle nobody subscribed to, and an
  // index outside its frame.
  for (auto& bad : std::vector<Packet>{{}, {0xff}, std::vector<std::uint8_t>(kHeaderSize, 0xff), other_handle, bad_index})
    engine_remote(engine_input::PacketReceived{bad});
  engine_remote(engine_input::PacketReceived{good});
  auto frame = rt_.block_on(sub.recv());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, f.payload);
  // Can be read without waiting: inputs are handled in order, and the good packet sent last has
  // already come out, so the five before it have been counted.
  EXPECT_EQ(stats_->packets_dropped.load(), 5u);
}

TEST_F(ManagersTest, EncryptedFramesAreSealedAndOpenedWithTheSendersIdentity) {
  // A stand-in cipher: enough to see that each side ran and with what.
  LocalManagerOptions lo;
  lo.encrypt = [](const std::vector<std::uint8_t>& clear) -> std::expected<SealedFrame, std::string> {
    SealedFrame s{clear, std::vector<std::uint8_t>(kIvSize, 7), 3};
    // XOR with the same value undoes itself: 10 is 0x0a, becomes 0x50 when sealed and 0x0a again
    // when opened.
    for (auto& b : s.data) b ^= 0x5a;
    return s;
  };
  start_local(lo);
  RemoteManagerOptions ro;
  ro.decrypt = [](const SealedFrame& s, const std::string& who) -> std::expected<std::vector<std::uint8_t>, std::string> {
    // The identity is not in the packet. The manager takes it from the participant who published
    // the track, and a wrong one would fail here.
    if (who != "alice" || s.key_index != 3 || s.iv.size() != kIvSize) return std::unexpected(std::string("wrong key"));
    auto clear = s.data;
    for (auto& b : clear) b ^= 0x5a;
    return clear;
  };
  start_remote(ro);
  auto [pending, request] = begin_publish("secret");
  // No publish option asks for encryption; that the manager has an encrypt function is enough to
  // make the request say Gcm.
  EXPECT_EQ(request.encryption, lp::Encryption::Type::Gcm);
  engine_local(engine_input::Published{accepted(request.handle, "DTR_1", "secret")});
  auto track = rt_.block_on(pending.join());
  ASSERT_TRUE(track && *track);
  auto sub = subscribed(true);
  ASSERT_TRUE((*track)->try_push(DataTrackFrame{{10, 20, 30}, std::nullopt}));
  auto out = local_output();
  auto& packets = std::get<local_output::FramePackets>(out).packets;
  for (auto& p : packets) {
    // Plays the server's part: the packet leaves with the publisher's handle and has to arrive
    // with the subscriber's, which is 5.
    rewrite_handle(p, 5);
    engine_remote(engine_input::PacketReceived{p});
  }
  auto frame = rt_.block_on(sub.recv());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, (std::vector<std::uint8_t>{10, 20, 30}));

  // A clear frame on an encrypted track is dropped.
  std::uint16_t seq = 100;
  WireFrame clear;
  clear.payload = {1};
  // Uses frame number 1, since number 0 has been delivered and an older or equal number could be
  // dropped for being late instead of for being clear.
  for (auto& p : packetize(clear, 5, 1, seq)) engine_remote(engine_input::PacketReceived{p});
  std::uint16_t seq2 = 200;
  // The payload 9 is marked as sealed but was never passed through encrypt, so opening it yields 9
  // ^ 0x5a, which is 0x53. Its arrival also shows that the clear frame before it has been dealt
  // with, so the drop count is settled.
  for (auto& p : packetize(WireFrame{{9}, std::nullopt, FrameCipher{3, std::vector<std::uint8_t>(kIvSize, 7)}}, 5, 2, seq2))
    engine_remote(engine_input::PacketReceived{p});
  auto after = rt_.block_on(sub.recv());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, (std::vector<std::uint8_t>{9 ^ 0x5a}));
  EXPECT_EQ(stats_->packets_dropped.load(), 1u);
}

TEST_F(ManagersTest, ARestartAsksForEverySubscriptionAgainAndShutdownEndsThem) {
  start_remote();
  auto sub = subscribed();
  // The subscription object stays alive and nobody calls subscribe again; the manager itself
  // repeats the request from the subscriptions it still holds.
  remote(RemoteInput{remote_input::EngineRestarted{}});
  auto out = remote_output();
  auto* again = std::get_if<remote_output::SubscriptionUpdate>(&out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->subscribe);
  remote(RemoteInput{remote_input::Shutdown{}});
  rt_.block_on(remote_task_->join());
  EXPECT_FALSE(rt_.block_on(sub.recv()));
}

TEST_F(ManagersTest, TheLastSubscriberLeavingEndsTheServersSubscription) {
  start_remote();
  {
    // Leaving this inner scope destroys the track's only subscription, and that alone makes the
    // manager send the update with subscribe set to false.
    auto sub = subscribed();
  }
  auto out = remote_output();
  auto* update = std::get_if<remote_output::SubscriptionUpdate>(&out);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->sid, "DTR_1");
  EXPECT_FALSE(update->subscribe);
}

}  // namespace
}  // namespace livekit::data_track
