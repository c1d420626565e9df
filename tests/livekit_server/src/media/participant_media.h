#pragma once
// The media layer of the test media server for one participant: the server's ends of the
// participant's publisher and subscriber peer connections (one connection in single peer
// connection mode) on our own bridge. It answers the participant's offers, offers to its
// subscriber side, trickles candidates both ways, reads the data channels the participant
// opens, sends on the server's own ones, and re-sends tracks published by others.
//
// Negotiation steps run in order on a worker thread of their own; the library's callbacks
// only hand work to it, so none of them ever blocks the library's signaling thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "livekit_ffi/data_channel.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/peer_connection.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "media/encoded_audio_relay.h"
#include "media/link_relay.h"
#include "media/sdp_sections.h"
#include "protocol/livekit_protocol.h"

namespace bridge_test {
class Courier;
}

namespace livekit_test::media {

namespace lp = livekit_protocol;

struct MediaHooks {
  // A message for this participant's signaling connection.
  std::function<void(lp::SignalResponse)> signal;
  // A packet the participant sent on its "_reliable" (true) or "_lossy" (false) channel.
  std::function<void(bool reliable, std::vector<uint8_t>)> data;
  // A packet the participant sent on its "_data_track" channel.
  std::function<void(std::vector<uint8_t>)> data_track;
  // A track the participant published arrived (audio or video) in the section `mid`.
  std::function<void(std::shared_ptr<livekit_ffi::MediaStreamTrack>, livekit_ffi::MediaType, std::string mid,
                     std::shared_ptr<livekit_ffi::RtpReceiver>)>
      track;
  // The participant's offer no longer sends in the section `mid` (it unpublished that track).
  std::function<void(std::string mid)> track_ended;
  // A forwarded track now goes to this participant (it is subscribed): its section has been
  // negotiated with the participant.
  std::function<void(std::string track_sid)> subscribed;
};

// How a forwarded track goes out when the server must not decode it (encrypted media).
struct Undecoded {
  bool video = false;  // the track carries pre-encoded frames: the sender uses the pass-through encoder
  std::shared_ptr<EncodedAudioRelay> audio;  // the sender sends the relay's frames
  explicit operator bool() const { return video || audio; }
  // Sets a new sender of the track up accordingly.
  void attach(livekit_ffi::RtpSender& sender) const;
};

class ParticipantMedia : public std::enable_shared_from_this<ParticipantMedia> {
 public:
  static std::shared_ptr<ParticipantMedia> create(std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory,
                                                  bool single_peer_connection, MediaHooks hooks);
  ~ParticipantMedia();

  // Two-connection mode: makes the subscriber connection with "_reliable" and "_lossy" and
  // sends the first offer. Nothing in single-connection mode.
  void start();
  void handle_offer(lp::SessionDescription offer);
  void handle_answer(lp::SessionDescription answer);
  void handle_trickle(lp::TrickleRequest trickle);

  // Sends a packet to the participant; held until the channel opens.
  void send_data(bool reliable, std::vector<uint8_t> packet);
  void send_data_track(std::vector<uint8_t> packet);
  // Re-sends another participant's track to this one, in a stream named `stream_id`
  // ("<publisher sid>|<track sid>"). With two connections the server offers at once; with
  // one, the track waits for a receive-only section of the participant's next offer, and the
  // participant is asked for one (a media sections requirement).
  void forward_track(std::shared_ptr<livekit_ffi::MediaStreamTrack> track, std::string stream_id,
                     std::string track_sid, Undecoded undecoded = {});
  // Stops re-sending the stream and renegotiates.
  void stop_forwarding(const std::string& stream_id);

  // Answers wait this long first (fault injection).
  void set_answer_delay(std::chrono::milliseconds delay);
  // Before start(): the connection that carries media to the participant goes through a relay
  // of its own, whose link set_link_fault() makes lossy and slow (false without a relay).
  void relay_media_to_participant();
  bool set_link_fault(LinkFault fault);
  // Closes the server's connections: the participant sees its peer connections fail.
  void fail();
  // Closes everything and stops the worker. Call from outside the worker and the library.
  void shutdown();

  // Whether the server's connections are up.
  bool connected() const;

  struct Observer;
  struct ChannelObserver;

 private:
  ParticipantMedia(std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory, bool single, MediaHooks hooks);
  void post(std::function<void(ParticipantMedia&)> work);
  void offer_subscriber();                      // worker
  // The tracks of the offer the participant answered now reach it.
  void tell_subscribed_offered();               // worker
  void attach_waiting(const std::vector<SdpSection>& offer);  // worker, single connection
  // Asks the participant for sections for the tracks waiting for one (each asked once).
  void ask_for_sections();                      // worker, single connection
  void request_sections(uint32_t audio, uint32_t video);  // worker
  // Reports the sections the participant stopped sending in.
  void ended_sections(const std::vector<SdpSection>& offer);  // worker
  void send_candidate(bool publisher, const std::string& mid, int index, const std::string& line);
  void add_remote_candidate(bool publisher, lp::TrickleRequest trickle);  // worker
  void keep_channel(std::shared_ptr<livekit_ffi::DataChannel> channel, bool server_made);
  void channel_open(const std::string& label);
  void send_on(const std::string& label, std::vector<uint8_t> packet);
  livekit_ffi::PeerConnection* connection(bool publisher);
  bool relays(bool publisher) const;  // whether that connection goes through the relay
  std::optional<std::string> relayed_candidate(const std::string& line);  // none: not told
  std::string relayed_description(bool publisher, const std::string& sdp);

  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_;
  const bool single_;
  MediaHooks hooks_;

  mutable std::mutex mutex_;
  std::unique_ptr<bridge_test::Courier> worker_;
  std::shared_ptr<livekit_ffi::PeerConnection> publisher_;
  std::shared_ptr<livekit_ffi::PeerConnection> subscriber_;  // null in single-connection mode
  std::vector<std::shared_ptr<Observer>> observers_;
  std::vector<std::shared_ptr<ChannelObserver>> channel_observers_;
  // The channels this side sends on, by label, and what waits for them to open.
  std::vector<std::shared_ptr<livekit_ffi::DataChannel>> channels_;
  std::vector<std::shared_ptr<livekit_ffi::DataChannel>> incoming_;  // the participant's, read only
  std::vector<std::pair<std::string, std::vector<uint8_t>>> waiting_packets_;
  std::vector<std::string> open_labels_;
  std::chrono::milliseconds answer_delay_{0};

  // Mids in which the participant sends media (its published tracks).
  std::vector<std::string> sending_mids_;

  // Worker only.
  struct Outgoing {
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::string stream_id;
    std::string track_sid;
    livekit_ffi::MediaType type;
    Undecoded undecoded;
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;  // null while waiting for a section
    bool asked = false;    // a section was asked for it
    bool offered = false;  // a subscriber offer carried it
    bool told = false;     // the answer to that offer came: `subscribed` was called
  };
  std::vector<Outgoing> outgoing_;
  std::vector<SdpSection> last_offer_;  // the participant's last offer, section by section
  bool subscriber_offer_outstanding_ = false;
  bool subscriber_renegotiate_ = false;
  uint32_t next_offer_id_ = 1;
  bool publisher_remote_set_ = false;
  bool subscriber_remote_set_ = false;
  std::vector<lp::TrickleRequest> early_publisher_candidates_;
  std::vector<lp::TrickleRequest> early_subscriber_candidates_;
  bool closed_ = false;
  std::shared_ptr<LinkRelay> relay_;  // set before start(), then only read
};

}  // namespace livekit_test::media
