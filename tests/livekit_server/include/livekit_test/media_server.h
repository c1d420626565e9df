#pragma once
// A small LiveKit media server for engine, room and participant tests: the scripted signaling
// server underneath, a room layer (participants, tracks, permissions, subscribers' wishes and
// dynacast, speakers, data relay of every packet kind with destination identities and the
// sender stamped, the last reliable sequence per participant for resume) and a media layer
// that terminates every participant's peer connections with our own bridge and re-sends
// published tracks to the others: decoded and re-encoded, or, for end-to-end encrypted tracks,
// frame by frame as the publisher sent them. Both the two-connection and the single-connection
// (v1) modes; simulcast layers are accepted, and what the server forwards is the layer it
// receives. Faults are injected by the test. Not a product: no configuration; like a real
// server it admits only room tokens signed with its API key's secret (access_token.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "livekit_test/access_token.h"
#include "livekit_test/livekit_test_server.h"
#include "protocol/livekit_protocol.h"

namespace livekit_ffi {
class PeerConnectionFactory;
}

namespace livekit_test {

class MediaServer {
 public:
  // Raises `factory`'s network and worker threads to the sound priority, as the server does
  // its own: every voice of every call crosses them. A stand-in for the server's threads (a
  // benchmark's relay) runs them so too, to cost what the server's cost.
  static void raise_media_threads(livekit_ffi::PeerConnectionFactory& factory);

  struct Options {
    bool tls = false;
    bool fast_publish = false;
    int32_t ping_interval = 5;   // seconds, sent in the join response
    int32_t ping_timeout = 15;
    // Speaker changes from the loudness of the audio participants send (see detect_speakers).
    bool detect_speakers = false;
    // How long a participant whose signaling ended without a leave keeps its place for a
    // resume; then it leaves the room as if it had said so.
    std::chrono::milliseconds departure_timeout{20'000};
    // The API key and secret that room tokens must be signed with.
    ApiCredentials credentials = test_credentials();
    // The loopback port to listen on (0: any free one).
    uint16_t port = 0;
    // Media to each participant goes through a UDP relay of the server, whose link a test can
    // make lossy and slow (set_link_fault).
    bool relay_media = false;
    // Every frame participants publish is looked at on arrival (frames_seen).
    bool count_frames = false;
  };

  MediaServer();
  explicit MediaServer(Options options);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::string url() const;
  const std::string& ca_pem() const;
  // The signaling layer: its script (e.g. refuse "/rtc/v1" with 404) and its records.
  LiveKitTestServer& signaling();

  // A token for `identity` in `room`, signed with test_credentials().
  static std::string token(const std::string& room, const std::string& identity, const std::string& name = {});

  // What the room layer knows.
  std::optional<livekit_protocol::ParticipantInfo> participant(const std::string& room, const std::string& identity) const;
  uint32_t last_reliable_sequence(const std::string& room, const std::string& identity) const;
  // User packets relayed so far, and reliable ones dropped as already relayed.
  uint64_t relayed_packets() const;
  uint64_t duplicate_packets() const;
  bool media_connected(const std::string& room, const std::string& identity) const;

  // The last state-synchronisation request the participant sent (after a resume).
  std::optional<livekit_protocol::SyncState> last_sync_state(const std::string& room, const std::string& identity) const;

  // Messages the test sends: to one participant, or to everyone in a room.
  bool send_to(const std::string& room, const std::string& identity, livekit_protocol::SignalResponse message);
  void broadcast(const std::string& room, const livekit_protocol::SignalResponse& message);

  // Typed messages. Participants are named by identity; the server fills in their sids. Each
  // answers false when someone named is not in the room.
  //
  // The server asks the publisher to mute (or unmute) one of its tracks.
  bool request_mute(const std::string& room, const std::string& identity, const std::string& track_sid, bool muted);
  // A leave request with this action. Disconnect also takes the participant out of the room
  // (the others are told at once); its connections close when its signaling ends.
  bool send_leave(const std::string& room, const std::string& identity, livekit_protocol::LeaveRequest::Action action,
                  livekit_protocol::DisconnectReason reason = livekit_protocol::DisconnectReason::UnknownReason);
  // A fresh token for the participant (differs from every earlier one); the token sent.
  std::optional<std::string> refresh_token(const std::string& room, const std::string& identity);
  struct Speaker {
    std::string identity;
    float level = 0;
    bool active = true;
  };
  // The speakers that changed, to everyone in the room.
  bool send_speakers(const std::string& room, const std::vector<Speaker>& speakers);
  struct Quality {
    std::string identity;
    livekit_protocol::ConnectionQuality quality = livekit_protocol::ConnectionQuality::Good;
    float score = 0;
  };
  // Connection qualities, to everyone in the room.
  bool send_connection_quality(const std::string& room, const std::vector<Quality>& qualities);
  // To `to`: the stream of `publisher`'s track is paused or active again.
  bool send_stream_state(const std::string& room, const std::string& to, const std::string& publisher,
                         const std::string& track_sid, livekit_protocol::StreamState state);
  // What the server itself changes of a participant (as its API would), told to everyone in
  // the room, the participant too: its permission (every participant starts with subscribe,
  // publish, publish data and update metadata allowed), and its name, metadata and attributes
  // (empty texts and attribute values leave those unchanged / remove the attribute).
  bool set_permission(const std::string& room, const std::string& identity,
                      const livekit_protocol::ParticipantPermission& permission);
  bool update_participant(const std::string& room, const std::string& identity,
                          const livekit_protocol::UpdateParticipantMetadata& update);

  // While on, every 100 ms the server compares how loud each participant's audio was (decoded,
  // or for encrypted audio by the levels its packets carry) and sends the room the changes
  // only: who started speaking (above 5% of full scale, with that peak as the level), whose
  // level moved by a tenth of full scale or more, and who stopped (active false).
  void detect_speakers(bool on);
  // The frames participants of the room published, as they reached the server: sealed by the
  // frame cryptor (laid out as it seals them) or in the clear. Counted for the tracks published
  // while counting is on (Options::count_frames or count_frames(true)).
  struct FrameCounts {
    uint64_t audio_sealed = 0;
    uint64_t audio_clear = 0;
    uint64_t video_sealed = 0;
    uint64_t video_clear = 0;
  };
  void count_frames(bool on);
  FrameCounts frames_seen(const std::string& room) const;
  // Sets the room's metadata and sends the room's record to everyone in it.
  void send_room_update(const std::string& room, const std::string& metadata);
  // To the publisher: which layers of its track anyone receives.
  bool send_subscribed_quality(const std::string& room, const std::string& publisher, const std::string& track_sid,
                               const std::vector<livekit_protocol::SubscribedQuality>& qualities);

  // Faults.
  bool drop_signal(const std::string& room, const std::string& identity);      // TCP end, no close frame
  bool silence_signal(const std::string& room, const std::string& identity);   // no more answers, pongs included
  bool stop_reading_signal(const std::string& room, const std::string& identity);  // a close frame waits unread
  bool fail_peer_connections(const std::string& room, const std::string& identity);
  void refuse_resumes(bool refuse);  // a resume is answered with a leave request (action Reconnect)
  // Every later resume is answered with a leave request of this action and reason.
  void refuse_resumes_with(livekit_protocol::LeaveRequest::Action action, livekit_protocol::DisconnectReason reason);
  // What later resumes are answered with besides the last sequence: ICE servers and the
  // client configuration (none by default).
  void answer_resumes_with(std::vector<livekit_protocol::IceServer> ice_servers,
                           std::optional<livekit_protocol::ClientConfiguration> configuration);
  // The same for the join responses of later joins.
  void answer_joins_with(std::vector<livekit_protocol::IceServer> ice_servers,
                         std::optional<livekit_protocol::ClientConfiguration> configuration);
  void refuse_tracks(bool refuse);   // a track to publish is never answered (the client times out)
  // Moves the participant to another room under the same sid: the old room sees it leave,
  // the new one sees it arrive, it gets the new room, a token for it and who is there.
  bool move_participant(const std::string& room, const std::string& identity, const std::string& new_room);
  void delay_answers(std::chrono::milliseconds delay);
  // Data the participant sends is lost at the server (not relayed, not counted).
  void lose_data_from(const std::string& room, const std::string& identity, bool lose);
  // The RTP timestamps of all video the server sends move by `ticks` more (modulo 2^32) from
  // the next frame on, as when a forwarding unit switches sources without rewriting them.
  void shift_video_timestamps(uint32_t ticks);
  // The link that carries media to the participant loses `loss` of its media packets and
  // delays every packet by `delay` each way (so the round trip grows by twice that). Needs
  // Options::relay_media; false without it or when the participant is not there.
  bool set_link_fault(const std::string& room, const std::string& identity, double loss,
                      std::chrono::milliseconds delay);

  // What a subscriber last asked of a video track it receives (every layer, enabled, until it
  // asks otherwise); none when the participant is not in the room.
  struct VideoWish {
    bool disabled = false;
    livekit_protocol::VideoQuality quality = livekit_protocol::VideoQuality::High;
  };
  std::optional<VideoWish> video_wish(const std::string& room, const std::string& subscriber,
                                      const std::string& track_sid) const;

  // Data tracks: raw bytes onto a participant's "_data_track" channel (as if routed to it),
  // refusal of every publication, and the count of packets routed to subscribers.
  bool send_data_track_packet(const std::string& room, const std::string& identity, std::vector<uint8_t> packet);
  void refuse_data_tracks(bool refuse);
  uint64_t routed_data_track_packets() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace livekit_test
