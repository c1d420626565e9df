#pragma once
// The inside of the media server: signaling sessions in, room decisions, media out. The
// room layer (room/) decides who is where and what is published; the media layer (media/)
// owns the peer connections; this glue joins them. Split by concern:
//   server_sessions.cpp  joins, resumes, requests from the client, leaving
//   data_relay.cpp       data packets between participants
//   server_messages.cpp  messages and faults the test sends
//   data_track/          data-track publications, subscriptions and packets
//   media_server.cpp     the public face
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "data_track/data_track_relay.h"
#include "h265_reading_decoders.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_test/media_server.h"
#include "media/encoded_relay.h"
#include "media/frame_census.h"
#include "media/level_meter.h"
#include "media/participant_media.h"
#include "media/rtp_timestamp_shift.h"
#include "room/dynacast.h"
#include "room/join_claims.h"
#include "room/room_registry.h"

namespace livekit_test {

namespace lp = livekit_protocol;

lp::SignalResponse update_of(std::vector<lp::ParticipantInfo> participants);
lp::SignalResponse leave_of(lp::LeaveRequest::Action action, lp::DisconnectReason reason);

struct MediaServer::Impl : std::enable_shared_from_this<MediaServer::Impl> {
  struct Connection {
    std::shared_ptr<SignalSession> session;
    std::shared_ptr<media::ParticipantMedia> media;
    bool single = false;
  };
  struct Published {
    std::string sid;  // the publisher
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::string stream_id;  // "<publisher sid>|<track sid>"
    std::string track_sid;
    std::string mid;  // of the publisher's section
    // An encrypted track goes out undecoded through a relay (`track` is then the relay's).
    std::shared_ptr<media::EncodedVideoRelay> video_relay;
    media::Undecoded undecoded;
    std::shared_ptr<media::LevelMeter> meter;  // audio: how loud it is (decoded, or by its packets' levels)
  };

  explicit Impl(Options o) : options(o), server(LiveKitTestServer::Options{o.tls, std::nullopt, o.port}) {}

  Options options;
  LiveKitTestServer server;
  room::RoomRegistry rooms;
  std::shared_ptr<media::RtpTimestampShift> video_timestamp_shift = std::make_shared<media::RtpTimestampShift>();
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory = livekit_ffi::create_peer_connection_factory(
      livekit_ffi::PeerConnectionFactoryOptions{
          .loopback_only = true,
          // A media server takes H.265 from publishers whatever its subscribers read.
          .video_decoder_factory = [] { return std::make_unique<bridge_test::H265ReadingDecoderFactory>(); },
          .wrap_video_encoder_factory = [shift = video_timestamp_shift](auto inner) {
            return media::RtpTimestampShift::wrap(shift, std::move(inner));
          }});

  mutable std::mutex mutex;
  std::map<std::string, Connection> connections;          // by participant sid
  std::map<const SignalSession*, std::string> by_session;  // open sessions
  std::vector<Published> published;
  std::set<std::string> departing;  // told to leave: their media goes when their signaling ends
  bool refuse_resume = false;
  livekit_protocol::LeaveRequest::Action refusal_action = livekit_protocol::LeaveRequest::Action::Reconnect;
  livekit_protocol::DisconnectReason refusal_reason{};
  livekit_protocol::ReconnectResponse resume_answer;  // under `mutex`
  // What joins are answered with besides the room's state, under `mutex`.
  std::vector<livekit_protocol::IceServer> join_ice_servers;
  std::optional<livekit_protocol::ClientConfiguration> join_configuration;
  bool refuse_tracks = false;
  std::set<std::string> losing;  // sids whose data is lost
  std::chrono::milliseconds answer_delay{0};
  uint64_t relayed = 0;
  uint64_t duplicates = 0;
  std::map<std::string, lp::SyncState> sync_states;  // the last one of each participant, by sid
  data_track::DataTrackRelay data_tracks;
  room::Dynacast dynacast;
  std::set<std::pair<std::string, std::string>> forbidden;  // (subscriber sid, track sid)
  std::set<std::string> subscribed_tracks;  // track sids whose publisher heard of a subscriber
  // What published frames looked like on arrival, by room (see frames_seen), under `mutex`.
  struct FrameTallies {
    std::shared_ptr<media::FrameTally> audio = std::make_shared<media::FrameTally>();
    std::shared_ptr<media::FrameTally> video = std::make_shared<media::FrameTally>();
  };
  bool counting_frames = false;
  std::map<std::string, FrameTallies> frame_tallies;
  // The tally for a new track of the participant, or null while frames are not counted.
  std::shared_ptr<media::FrameTally> frame_tally(const std::string& sid, lp::TrackType kind);

  // server_sessions.cpp
  void install();
  void opened(std::shared_ptr<SignalSession> session, const RecordedRequest& request);
  void resume(std::shared_ptr<SignalSession> session, const room::JoinQuery& query);
  void received(SignalSession& session, const lp::SignalRequest& request);
  void session_ended(SignalSession& session);
  void track_arrived(const std::string& sid, std::shared_ptr<livekit_ffi::MediaStreamTrack> track,
                     livekit_ffi::MediaType type, const std::string& mid,
                     const std::shared_ptr<livekit_ffi::RtpReceiver>& receiver);
  // The publisher stopped sending the track of section `mid`: it is unpublished.
  void track_ended(const std::string& sid, const std::string& mid);
  // The first subscriber of a track is reported to its publisher.
  void track_subscribed(const std::string& track_sid);
  // Tells the others in the participant's room its current info.
  void tell_others(const std::string& sid);
  // Takes the participant out of its room and tells the others; its media stays until retired.
  void remove_from_room(const std::string& sid);
  void retire(const std::string& sid);
  void shutdown();

  // subscriptions.cpp
  // A subscriber's settings for tracks: its stream states, and the publishers' layers.
  void track_settings(const std::string& sid, const lp::UpdateTrackSettings& settings);
  void subscription(const std::string& sid, const lp::UpdateSubscription& update);
  // A publisher's permissions: each subscriber hears whether it may have each of its tracks,
  // and a track it may not have stops reaching it (and comes back when allowed again).
  void subscription_permission(const std::string& sid, const lp::SubscriptionPermission& permission);
  // Tells each publisher in the room of changes in the layers its subscribers want.
  void refresh_dynacast(const std::string& room);

  // departures.cpp
  // A participant's signaling ended without a leave: its place is kept until the departure
  // timeout, unless it resumes before.
  struct Departures {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    std::map<std::string, std::chrono::steady_clock::time_point> deadlines;  // by participant sid
  } departures;
  void signal_lost(const std::string& sid);
  void signal_back(const std::string& sid);
  void departures_loop();
  void stop_departures();

  // retirement.cpp
  // A departed participant's media is shut down on a thread of its own once it has been quiet
  // a while: never inside a callback (its end joins its worker and waits for the library), and
  // not before the library is done with its closed peer connections.
  struct Retirement {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<media::ParticipantMedia>>> due;
  } retirement;
  void retire_later(std::shared_ptr<media::ParticipantMedia> media);
  void retirement_loop();
  // Ends the thread; the media still waiting is handed back to be shut down.
  std::vector<std::shared_ptr<media::ParticipantMedia>> stop_retirement();

  // speakers.cpp
  struct SpeakerDetection {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    // The level last told of each participant speaking now, by sid.
    std::map<std::string, float> speaking;
  } speakers;
  void detect_speakers(bool on);
  void detect_speakers_loop();
  // Tells one who just joined who is speaking already: updates carry changes only.
  void tell_speakers(const std::string& sid);

  // data_relay.cpp
  void relay(const std::string& sid, bool reliable, std::span<const uint8_t> bytes);

  // data_track/data_track_glue.cpp
  // Publications, unpublications and subscriptions of data tracks; false for other requests.
  bool handle_data_track_request(const std::string& sid, SignalSession& session, const lp::SignalRequest::Message& m);
  // A packet of one of the participant's data tracks, to each subscriber of the track.
  void route_data_track(const std::string& sid, std::span<const uint8_t> bytes);
  // Participant records carry each participant's published data tracks, whole.
  void with_data_tracks(lp::SignalResponse& message) const;
  void with_data_tracks(std::vector<lp::ParticipantInfo>& participants) const;
  // The participant's publications and subscriptions end; subscribers get their new tables.
  void data_tracks_left(const std::string& sid);

  // Lookups and sending (any thread).
  std::optional<Connection> connection_of(const std::string& sid) const;
  std::optional<std::string> sid_of(const SignalSession& session) const;
  std::optional<Connection> find(const std::string& room, const std::string& identity) const;
  void send(const std::string& sid, lp::SignalResponse message);
  // To everyone in the room but `except_sid`.
  void send_to_room(const std::string& room, const lp::SignalResponse& message, const std::string& except_sid = {});
};

}  // namespace livekit_test
