// Everything the engine hands the room, through the test media server: every data packet
// kind a participant sends arrives at the other as its typed event, with the sender the
// server stamped; every server message the engine acts on arrives as its event.
#include <gtest/gtest.h>

#include "room/e2ee/engine_data_cryptor.h"
#include "rtc_engine/data_track_transport.h"
#include "rtc_engine/rtc_engine.h"
#include "server_test.h"

namespace livekit::rtc_engine {
namespace {

using namespace server_test;

lp::DataPacket packet_of(lp::DataPacket::Value value) {
  lp::DataPacket p;
  // A sender may claim anyone: the server's stamp is what counts.
  p.participant_identity = "mallory";
  p.value = std::move(value);
  return p;
}

// Base for the tests below: engines are built on the fixture's factory_, and every wait runs on
// its runtime rt_, so the test body itself stays synchronous.
class EngineEventsTest : public server_test::ServerTest {
 public:
  // A null cryptor, the default, gives an engine that neither seals nor opens packets. The result
  // holds both the engine and its event receiver.
  RtcEngine::Connected connect(const std::string& identity,
                               std::shared_ptr<DataPacketCryptor> cryptor = nullptr) {
    EngineOptions options;
    options.session.factory = factory_;
    options.session.cryptor = std::move(cryptor);
    return connect_as<RtcEngine>(identity, options);
  }

  // The first event of type T within 20 s; others on the way are skipped.
  template <class T>
  std::optional<T> next(EngineEventReceiver& rx) {
    return server_test::next_of<T>(rt_, rx, 20s);
  }

  // Blocks until the engine reports the send's outcome. ASSERT_TRUE returns only from this helper,
  // so a failed send is recorded but the calling test goes on to its own wait.
  void publish(RtcEngine& engine, lp::DataPacket::Value value) {
    auto sent = rt_.block_on(engine.publish_data(packet_of(std::move(value)), DataPacketKind::Reliable));
    ASSERT_TRUE(sent) << sent.error().debug();
  }
};

TEST_F(EngineEventsTest, EveryDataPacketKindArrivesWithTheStampedSender) {
  // Both participants are connected before the first packet is sent, so bob is already there to
  // receive it.
  auto a = connect("alice");
  auto b = connect("bob");

  lp::UserPacket user;
  // The false name is put in the user payload as well as in the outer packet, so neither claim may
  // win over the server's stamp.
  user.participant_identity = "mallory";
  user.payload = {'h', 'i'};
  user.topic = "greeting";
  publish(*a.engine, lp::DataPacket::User{user});
  auto data = next<EngineEvent::Data>(b.events);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->participant_identity, "alice");
  // Only the prefix is compared, because the test does not choose the sid alice is given.
  EXPECT_TRUE(data->participant_sid && data->participant_sid->starts_with("PA_"));
  EXPECT_EQ(data->topic, "greeting");

  lp::ChatMessage chat;
  chat.id = "c1";
  chat.message = "hello";
  publish(*a.engine, lp::DataPacket::ChatMessage{chat});
  auto c = next<EngineEvent::ChatMessage>(b.events);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->participant_identity, "alice");
  EXPECT_EQ(c->message.message, "hello");

  lp::Transcription t;
  t.transcribed_participant_identity = "alice";
  t.track_id = "TR_x";
  t.segments.push_back({"s", "words", 1, 2, true, "en"});
  publish(*a.engine, lp::DataPacket::Transcription{t});
  auto tr = next<EngineEvent::Transcription>(b.events);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->segments.at(0).text, "words");

  lp::SipDtmf dtmf;
  dtmf.code = 3;
  dtmf.digit = "3";
  publish(*a.engine, lp::DataPacket::SipDtmf{dtmf});
  auto sip = next<EngineEvent::SipDTMF>(b.events);
  ASSERT_TRUE(sip);
  EXPECT_EQ(sip->participant_identity, "alice");
  EXPECT_EQ(sip->digit, "3");

  lp::RpcRequest request;
  // The id ties the exchange together: bob's ack and response below both carry "req-1".
  request.id = "req-1";
  request.method = "add";
  request.payload = "1+1";
  request.response_timeout_ms = 5000;
  publish(*a.engine, lp::DataPacket::RpcRequest{request});
  auto rq = next<EngineEvent::RpcRequest>(b.events);
  ASSERT_TRUE(rq);
  EXPECT_EQ(rq->caller_identity, "alice");
  EXPECT_EQ(rq->method, "add");
  // The millisecond count on the wire becomes a duration: 5000 reads back as 5 s.
  EXPECT_EQ(rq->response_timeout, 5s);

  // The direction turns round here: bob publishes and the event is awaited on alice's receiver, so
  // the responder must be stamped "bob".
  publish(*b.engine, lp::DataPacket::RpcAck{lp::RpcAck{"req-1"}});
  auto ack = next<EngineEvent::RpcAck>(a.events);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->responder_identity, "bob");
  lp::RpcResponse response;
  response.request_id = "req-1";
  response.value = lp::RpcResponse::Payload{"2"};
  publish(*b.engine, lp::DataPacket::RpcResponse{response});
  auto rs = next<EngineEvent::RpcResponse>(a.events);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->payload, "2");
  EXPECT_EQ(rs->responder_identity, "bob");

  // All three stream packets are sent before the first is awaited. Since next() skips events of
  // other types, the waits below also depend on order: a chunk arriving ahead of its header would
  // be passed over and the wait for it would time out.
  lp::DataStreamHeader header;
  header.stream_id = "st";
  header.topic = "files";
  publish(*a.engine, lp::DataPacket::StreamHeader{header});
  lp::DataStreamChunk chunk;
  chunk.stream_id = "st";
  chunk.content = {1, 2, 3};
  publish(*a.engine, lp::DataPacket::StreamChunk{chunk});
  lp::DataStreamTrailer trailer;
  trailer.stream_id = "st";
  publish(*a.engine, lp::DataPacket::StreamTrailer{trailer});
  auto h = next<EngineEvent::DataStreamHeader>(b.events);
  auto ch = next<EngineEvent::DataStreamChunk>(b.events);
  auto tl = next<EngineEvent::DataStreamTrailer>(b.events);
  ASSERT_TRUE(h && ch && tl);
  EXPECT_EQ(h->participant_identity, "alice");
  EXPECT_EQ(h->header.topic, "files");
  EXPECT_EQ(ch->chunk.content, (lp::Bytes{1, 2, 3}));
  EXPECT_EQ(tl->participant_identity, "alice");

  rt_.block_on(a.engine->close());
  rt_.block_on(b.engine->close());
}

// A room's cryptor with both participants' keys (`key` byte repeated).
std::shared_ptr<DataPacketCryptor> cryptor_with(std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory, uint8_t key) {
  // Both sides of a conversation must build their provider from the same options and key bytes,
  // which is why tests vary only `key`.
  livekit_ffi::KeyProviderOptions o;
  o.key_ring_size = 16;
  o.ratchet_salt = {'s', 'a', 'l', 't'};
  room::e2ee::KeyProvider provider(livekit_ffi::new_key_provider(o));
  // Each participant has a key of their own slot, here with equal bytes: one entry serves for
  // sealing what this side sends and the other for opening what the peer sends. The key is 16
  // bytes long and sits at index 0.
  for (auto who : {"alice", "bob"})
    EXPECT_TRUE(provider.set_key(room::e2ee::ParticipantIdentity{who}, 0, std::vector<uint8_t>(16, key)));
  // The provider and manager are locals, while the returned cryptor goes on being used by an
  // engine after both have gone out of scope.
  room::e2ee::E2eeManager manager(room::e2ee::E2eeOptions{provider}, true, std::move(factory));
  return room::e2ee::engine_data_cryptor(manager);
}

// An encrypted room: content travels sealed both ways and is opened with the sender's key; a
// participant with another key hears nothing; what no cryptor can seal stays readable.
TEST_F(EngineEventsTest, EncryptedRoomSealsPublishedPacketsAndOpensIncomingOnes) {
  // alice and bob share key byte 7, carol has 9. All three are in the room, so carol is sent the
  // same packets but cannot open the sealed ones.
  auto a = connect("alice", cryptor_with(factory_, 7));
  auto b = connect("bob", cryptor_with(factory_, 7));
  auto c = connect("carol", cryptor_with(factory_, 9));

  lp::UserPacket user;
  user.payload = {'s', 'e', 'c', 'r', 'e', 't'};
  publish(*a.engine, lp::DataPacket::User{user});
  auto data = next<EngineEvent::Data>(b.events);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, user.payload);
  // The event also says how the packet travelled, so a payload sent in the clear would fail here
  // even though its bytes match.
  EXPECT_EQ(data->encryption_type, EncryptionType::Gcm);
  EXPECT_EQ(data->participant_identity, "alice");

  // The other direction: alice must open what bob sealed.
  lp::ChatMessage chat;
  chat.message = "back";
  publish(*b.engine, lp::DataPacket::ChatMessage{chat});
  auto reply = next<EngineEvent::ChatMessage>(a.events);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message.message, "back");

  // A SIP DTMF value is never sealed: carol, with the wrong key, still reads it, and only it.
  lp::SipDtmf dtmf;
  dtmf.code = 1;
  dtmf.digit = "1";
  publish(*a.engine, lp::DataPacket::SipDtmf{dtmf});
  // Collects the variant index of each content event carol gets, up to and including the DTMF. The
  // user packet and the chat were both delivered to their readers before the DTMF was sent, so
  // anything carol could open should have shown up by then.
  std::vector<size_t> kinds;
  // Returning nullopt keeps reading and returning true ends the wait. If no DTMF comes within 5 s,
  // `kinds` lacks it and the checks below fail.
  server_test::pick_event(rt_, c.events, 5s, [&](EngineEvent& e) -> std::optional<bool> {
    if (std::holds_alternative<EngineEvent::Data>(e.event) || std::holds_alternative<EngineEvent::ChatMessage>(e.event) ||
        std::holds_alternative<EngineEvent::SipDTMF>(e.event))
      kinds.push_back(e.event.index());
    if (std::holds_alternative<EngineEvent::SipDTMF>(e.event)) return true;
    return std::nullopt;
  });
  ASSERT_EQ(kinds.size(), 1u) << "carol opened a sealed packet";
  // The expected index is taken from a default-built event, so the check survives a reordering of
  // the variant's alternatives.
  EXPECT_EQ(kinds[0], EngineEvent{EngineEvent::SipDTMF{}}.event.index());

  rt_.block_on(a.engine->close());
  rt_.block_on(b.engine->close());
  rt_.block_on(c.engine->close());
}

// The data-track transport: the manager's requests reach the server in order, frames go to
// the "_data_track" channel, the server's answers come back as the manager's inputs, and the
// room's close tells the manager to stop.
TEST_F(EngineEventsTest, DataTrackRequestsAndAnswersTravel) {
  auto a = connect("alice");
  // Stands in for the track manager's output: the test holds the sending half and the task under
  // test reads the other.
  auto outputs = zorv_rt::mpsc::channel<data_track::LocalOutput>(8);
  auto close = zorv_rt::watch::channel<bool>(false);
  auto shut = std::make_shared<std::atomic<bool>>(false);
  // The coroutine lambda captures nothing and takes all it needs as parameters, because parameters
  // are kept in the coroutine frame while captures would live in the closure object. block_on
  // returns once the task has been spawned, not when it ends, so the handle can be joined later.
  auto task = rt_.block_on([](std::shared_ptr<RtcEngine> engine, zorv_rt::mpsc::Receiver<data_track::LocalOutput> rx,
                              std::shared_ptr<std::atomic<bool>> shut, zorv_rt::watch::Receiver<bool> close)
                               -> asio::awaitable<zorv_rt::JoinHandle<void>> {
    co_return zorv_rt::spawn(local_data_track_task(engine, std::move(rx), [shut] { *shut = true; }, std::move(close)),
                             "local_data_track_task");
  }(a.engine, std::move(outputs.second), shut, close.second));
  // Waits until the channel has taken the output, so requests enter in the order of the calls. A
  // failed send means the task has dropped its receiver.
  auto give = [&](data_track::LocalOutput o) {
    ASSERT_TRUE(rt_.block_on([](zorv_rt::mpsc::Sender<data_track::LocalOutput>& tx, data_track::LocalOutput o)
                                 -> asio::awaitable<bool> { co_return (co_await tx.send(std::move(o))).has_value(); }(
        outputs.first, std::move(o))));
  };
  data_track::PublishRequest publish;
  publish.handle = 1;
  publish.name = "lidar";
  give(publish);
  // One batch of two packets, 3 and 2 bytes long, followed by an empty batch; neither may stop the
  // task from reaching the unpublish behind them.
  give(data_track::FramePackets{{{1, 2, 3}, {4, 5}}});
  give(data_track::FramePackets{});
  give(data_track::UnpublishRequest{1});

  // alice is the one participant this test connects, so the first session is hers.
  auto session = server_.signaling().sessions().at(0);
  // Searches the server's log of what alice has sent; entries without a message are passed over.
  auto has_unpublish = [&] {
    for (auto& r : session->received())
      if (r.message && std::holds_alternative<lp::SignalRequest::UnpublishDataTrack>(*r.message)) return true;
    return false;
  };
  // Polls for at most 500 x 10 ms = 5 s. The unpublish was queued last, so once it is seen the log
  // is complete enough to check the order. Running out of time is not reported here but by the
  // comparison of `order` below.
  for (int i = 0; i < 500 && !has_unpublish(); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> order;
  for (auto& r : session->received()) {
    if (!r.message) continue;
    if (auto* p = std::get_if<lp::SignalRequest::PublishDataTrack>(&*r.message)) {
      EXPECT_EQ(p->value.pub_handle, 1u);
      EXPECT_EQ(p->value.name, "lidar");
      order.push_back("publish");
    }
    if (std::holds_alternative<lp::SignalRequest::UnpublishDataTrack>(*r.message)) order.push_back("unpublish");
  }
  // An exact comparison: a missing, repeated or swapped request fails, and other signal requests
  // in the log are ignored.
  EXPECT_EQ(order, (std::vector<std::string>{"publish", "unpublish"}));

  // Injects a server message into alice's connection in room "r". The client cannot tell it from
  // one the server produced itself.
  auto send = [&](lp::SignalResponse::Message m) {
    lp::SignalResponse r;
    r.message = std::move(m);
    ASSERT_TRUE(server_.send_to("r", "alice", std::move(r)));
  };
  lp::PublishDataTrackResponse published;
  published.info = lp::DataTrackInfo{};
  published.info->pub_handle = 1;
  published.info->sid = "DTR_1";
  send(lp::SignalResponse::PublishDataTrackResponse{published});
  lp::UnpublishDataTrackResponse bad;
  bad.info = lp::DataTrackInfo{};
  bad.info->pub_handle = 70000;  // no such handle: an error for that message, nothing for the room
  send(lp::SignalResponse::UnpublishDataTrackResponse{bad});
  lp::RequestResponse refused;
  refused.reason = lp::RequestResponse::Reason::DuplicateName;
  lp::PublishDataTrackRequest again;
  again.pub_handle = 2;
  // The refusal carries no handle of its own; the echoed request, with handle 2, is what tells
  // which publication was turned down.
  refused.request = lp::RequestResponse::PublishDataTrack{again};
  send(lp::SignalResponse::RequestResponse{refused});
  auto first = next<EngineEvent::LocalDataTrackInput>(a.events);
  // The test server answers the publication and the unpublication itself too; those answers
  // come first, then the refusal sent here.
  auto second = next<EngineEvent::LocalDataTrackInput>(a.events);
  // Reads past at most four further inputs until the refusal turns up. A wait that times out
  // leaves `second` empty and ends the loop, and the assertion after it then fails.
  for (int i = 0; i < 4 && second; ++i) {
    // The event carries its value as std::any. The pointer form of any_cast gives null on another
    // type instead of throwing, so a wrong type ends in a failed assertion.
    auto* v = std::any_cast<data_track::LocalInput>(&second->value);
    if (!v || std::holds_alternative<data_track::PublishRefused>(*v)) break;
    second = next<EngineEvent::LocalDataTrackInput>(a.events);
  }
  ASSERT_TRUE(first && second);
  auto* ok = std::any_cast<data_track::LocalInput>(&first->value);
  ASSERT_TRUE(ok && std::holds_alternative<data_track::Published>(*ok));
  EXPECT_EQ(std::get<data_track::Published>(*ok).info.sid, "DTR_1");
  auto* no = std::any_cast<data_track::LocalInput>(&second->value);
  ASSERT_TRUE(no && std::holds_alternative<data_track::PublishRefused>(*no));
  EXPECT_EQ(std::get<data_track::PublishRefused>(*no).handle, 2);
  EXPECT_EQ(std::get<data_track::PublishRefused>(*no).why, data_track::PublishRefused::Why::DuplicateName);

  (void)close.first.send(true);
  // The join has to follow the close signal. The sending half in `outputs` is still alive, so the
  // request channel stays open and cannot be what ends the task.
  ASSERT_TRUE(task.join_blocking());
  // Read after the join, so the callback has had its chance to run and there is no race on the
  // outcome.
  EXPECT_TRUE(*shut);
  rt_.block_on(a.engine->close());
}

// Each step sends one message and waits for its event before the next, so a failure points at a
// single kind. The leave must stay last because it ends the engine.
TEST_F(EngineEventsTest, ServerMessagesArriveAsTheirEvents) {
  auto a = connect("alice");
  auto send = [&](lp::SignalResponse::Message m) {
    lp::SignalResponse r;
    r.message = std::move(m);
    ASSERT_TRUE(server_.send_to("r", "alice", std::move(r)));
  };

  lp::SpeakersChanged speakers;
  speakers.speakers.push_back({"PA_x", 0.5f, true});
  send(lp::SignalResponse::SpeakersChanged{speakers});
  auto sp = next<EngineEvent::SpeakersChanged>(a.events);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->speakers.at(0).sid, "PA_x");

  lp::ConnectionQualityUpdate quality;
  quality.updates.push_back({"PA_x", lp::ConnectionQuality{}, 4.5f});
  send(lp::SignalResponse::ConnectionQuality{quality});
  auto q = next<EngineEvent::ConnectionQuality>(a.events);
  ASSERT_TRUE(q);
  // 4.5 is exactly representable as a float, so plain equality is enough.
  EXPECT_EQ(q->updates.at(0).score, 4.5f);

  lp::RoomUpdate room;
  room.room = lp::Room{};
  room.room->name = "r";
  room.room->metadata = "new";
  send(lp::SignalResponse::RoomUpdate{room});
  auto ru = next<EngineEvent::RoomUpdate>(a.events);
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->room.metadata, "new");

  send(lp::SignalResponse::RefreshToken{std::string("fresh-token")});
  auto rt = next<EngineEvent::RefreshToken>(a.events);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->token, "fresh-token");
  // The message brought nothing but a token; the url in the event is added on the client's side.
  EXPECT_FALSE(rt->url.empty());

  send(lp::SignalResponse::Mute{lp::MuteTrackRequest{"TR_a", true}});
  auto mute = next<EngineEvent::TrackMuted>(a.events);
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->sid, "TR_a");
  EXPECT_TRUE(mute->muted);

  lp::SubscribedQualityUpdate sq;
  sq.track_sid = "TR_v";
  send(lp::SignalResponse::SubscribedQualityUpdate{sq});
  auto sqe = next<EngineEvent::SubscribedQualityUpdate>(a.events);
  ASSERT_TRUE(sqe);
  EXPECT_EQ(sqe->update.track_sid, "TR_v");

  send(lp::SignalResponse::TrackSubscribed{lp::TrackSubscribed{"TR_s"}});
  auto ts = next<EngineEvent::LocalTrackSubscribed>(a.events);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->track_sid, "TR_s");

  lp::RoomMovedResponse moved;
  moved.room = lp::Room{};
  moved.room->name = "elsewhere";
  // A move to another room is reported as an event, and the same engine goes on to take the leave
  // below.
  send(lp::SignalResponse::RoomMoved{moved});
  auto mv = next<EngineEvent::RoomMoved>(a.events);
  ASSERT_TRUE(mv);
  EXPECT_EQ(mv->moved.room->name, "elsewhere");

  // A leave that asks to disconnect ends the engine with the server's reason, once.
  lp::LeaveRequest leave;
  leave.reason = lp::DisconnectReason::RoomDeleted;
  leave.action = lp::LeaveRequest::Action::Disconnect;
  send(lp::SignalResponse::Leave{leave});
  auto gone = next<EngineEvent::Disconnected>(a.events);
  ASSERT_TRUE(gone);
  // The protocol's reason is translated to the engine's own enum of the same name.
  EXPECT_EQ(gone->reason, DisconnectReason::RoomDeleted);
  // After the disconnect the engine has no session to hand out, so asking for one yields an empty
  // or failed result rather than waiting for a reconnect.
  EXPECT_FALSE(rt_.block_on(a.engine->session()));
}

// Answers to requests reach whoever registered for their id, once; an answer nobody waits for
// is dropped.
TEST_F(EngineEventsTest, AnswersReachTheRequestWaitingForThem) {
  auto a = connect("alice");
  auto session = a.engine->current_session();
  ASSERT_TRUE(session);
  // All three waits are registered before any answer is sent, since an answer that finds nobody
  // registered is lost. The ids 7, 8 and 9 differ so that a mix-up between the kinds would show.
  auto stored = session->expect_blob_stored(7);
  auto fetched = session->expect_blob(8);
  auto answered = session->expect_request_response(9);
  auto send = [&](lp::SignalResponse::Message m) {
    lp::SignalResponse r;
    r.message = std::move(m);
    ASSERT_TRUE(server_.send_to("r", "alice", std::move(r)));
  };
  lp::DataBlobKey key;
  key.key = lp::DataBlobKey::Generic{"schema"};
  lp::StoreDataBlobResponse stranger;
  // Nobody registered for 70. It goes out first, so it would also expose an answer being handed to
  // the wrong waiter: `stored` must still receive the message with id 7.
  stranger.request_id = 70;
  send(lp::SignalResponse::StoreDataBlobResponse{stranger});
  lp::StoreDataBlobResponse store;
  store.request_id = 7;
  store.key = key;
  send(lp::SignalResponse::StoreDataBlobResponse{store});
  lp::GetDataBlobResponse get;
  get.request_id = 8;
  get.blob = lp::DataBlob{key, {1, 2, 3}};
  send(lp::SignalResponse::GetDataBlobResponse{get});
  lp::RequestResponse request;
  request.request_id = 9;
  request.message = "done";
  send(lp::SignalResponse::RequestResponse{request});

  // Polls a receiver for up to 500 x 10 ms = 5 s without blocking on it, and works for all three
  // answer types.
  auto take = [](auto& rx) {
    for (int i = 0; i < 500; ++i) {
      if (auto r = rx.try_recv()) return std::optional(std::move(*r));
      std::this_thread::sleep_for(10ms);
    }
    // Spells out the same optional type as the return above, because a lambda with a deduced
    // return type needs both to agree. The try_recv inside decltype is never executed.
    return std::optional<std::decay_t<decltype(*rx.try_recv())>>();
  };
  auto s = take(stored);
  ASSERT_TRUE(s);
  // The whole message is compared, so the answer must reach the waiter with its key and id
  // unchanged.
  EXPECT_EQ(*s, store);
  auto g = take(fetched);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, get);
  auto r = take(answered);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "done");
  rt_.block_on(a.engine->close());
}

}  // namespace
}  // namespace livekit::rtc_engine
