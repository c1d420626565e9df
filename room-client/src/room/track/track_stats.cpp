/*
 * Fetches a track's statistics and turns the JSON report into typed records. Each get_stats takes
 * the sender or receiver from the track's transceiver and hands it a callback with the sending
 * half of a oneshot channel. The callback passes the report text through the channel to
 * await_report, which parses it. A missing transceiver, a channel that yields nothing and an
 * unusable report all come back as errors.
 */
#include "room/track/track_stats.h"

#include <array>

#include "livekit_ffi/rtp_objects.h"
#include "zorv_rt/oneshot.h"

namespace livekit::room::track {
namespace {

// Keep the size equal to the number of names: a larger one would leave empty entries at the end,
// and a record with an empty type would then pass as known.
constexpr std::array<std::string_view, 16> kKnownTypes{
    "codec",          "inbound-rtp",      "outbound-rtp",      "remote-inbound-rtp", "remote-outbound-rtp",
    "media-source",   "media-playout",    "peer-connection",   "data-channel",       "transport",
    "candidate-pair", "local-candidate",  "remote-candidate",  "certificate",        "stream",
    "track"};

bool known(std::string_view type) {
  for (auto t : kKnownTypes)
    if (t == type) return true;
  return false;
}

void add_record(std::vector<StatsRecord>& out, const std::string& key, const nlohmann::json& entry) {
  // Entries that are not objects, or whose type is absent or unknown, are skipped without failing
  // the report.
  if (!entry.is_object()) return;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string() || !known(type->get<std::string>())) return;
  std::string id = key;
  // The record's own id wins over the key. An entry under "A" with id "B" becomes "B", without an
  // id it stays "A", and an array entry without one gets an empty id.
  if (auto it = entry.find("id"); it != entry.end() && it->is_string()) id = it->get<std::string>();
  out.push_back(StatsRecord{type->get<std::string>(), std::move(id), entry});
}

using Reply = zorv_rt::oneshot::Sender<std::string>;

// Takes the receiver by value so that the coroutine frame owns it while suspended.
boost::asio::awaitable<std::expected<std::vector<StatsRecord>, RoomError>> await_report(
    zorv_rt::oneshot::Receiver<std::string> rx) {
  auto json = co_await rx.recv();
  if (!json) co_return std::unexpected(RoomError::rtc(rtc_engine::RtcErrorType::Internal, "get_stats cancelled"));
  co_return parse_stats_report(*json);
}

}  // namespace

std::expected<std::vector<StatsRecord>, RoomError> parse_stats_report(std::string_view json) {
  std::vector<StatsRecord> out;
  // Empty text is a valid report with no records, not a parse error.
  if (json.empty()) return out;
  // The false argument turns exceptions off, so bad input shows up as a discarded value.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(RoomError::internal("statistics report is not valid JSON"));
  if (parsed.is_array()) {
    for (const auto& entry : parsed) add_record(out, "", entry);
  } else if (parsed.is_object()) {
    for (const auto& [key, entry] : parsed.items()) add_record(out, key, entry);
  } else {
    // Reached by valid JSON that is a bare value, such as 5.
    return std::unexpected(RoomError::internal("statistics report is not a list of records"));
  }
  return out;
}

// The body starts only when awaited, so the track must live until then; it is not read after the
// wait begins.
boost::asio::awaitable<std::expected<std::vector<StatsRecord>, RoomError>> get_stats(const RemoteTrack& track) {
  auto transceiver = track.inner()->transceiver();
  if (!transceiver) co_return std::unexpected(RoomError::internal("no transceiver found for track"));
  auto receiver = transceiver->receiver();
  // Lets go of the transceiver so that the wait keeps only the receiver referenced.
  transceiver.reset();
  auto [tx, rx] = zorv_rt::oneshot::channel<std::string>();
  // The context carries the channel's sender to the callback, where take must name the very type
  // stored here, Reply.
  receiver->get_stats(webrtc_bridge::rtp_receiver::ffi::ReceiverContext::make(std::move(tx)),
                      [](webrtc_bridge::rtp_receiver::ffi::ReceiverContextBox ctx, std::string json) {
                        (void)ctx->take<Reply>().send(std::move(json));
                      });
  co_return co_await await_report(std::move(rx));
}

boost::asio::awaitable<std::expected<std::vector<StatsRecord>, RoomError>> get_stats(const LocalTrack& track) {
  auto transceiver = track.transceiver();
  if (!transceiver) co_return std::unexpected(RoomError::internal("no transceiver found for track"));
  auto sender = transceiver->sender();
  transceiver.reset();
  auto [tx, rx] = zorv_rt::oneshot::channel<std::string>();
  sender->get_stats(webrtc_bridge::rtp_sender::ffi::SenderContext::make(std::move(tx)),
                    [](webrtc_bridge::rtp_sender::ffi::SenderContextBox ctx, std::string json) {
                      (void)ctx->take<Reply>().send(std::move(json));
                    });
  co_return co_await await_report(std::move(rx));
}

}  // namespace livekit::room::track
