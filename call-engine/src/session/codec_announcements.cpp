// Telling a room which codecs we read, and reading what the others said.
#include "session/call_session.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

}  // namespace

boost::asio::awaitable<void> CallSession::announce_codecs(std::shared_ptr<CallSession> self, std::string room) {
  // Both answers are computed once per process, so each repeat sends the same text. The topic is
  // the one that read_codecs_payload's input is announced under.
  const std::string payload = codecs_payload(can_read_hevc(), can_read_red());
  auto sent = co_await self->publish_data(std::move(room), std::string(kCodecsTopic),
                                          std::vector<uint8_t>(payload.begin(), payload.end()));
  // A failed send ends here with a debug line, and a room no longer joined fails the same way, as
  // "not connected". The repeater simply goes on to its next round.
  if (!sent) log()->debug("could not say which codecs we read: {}", sent.error());
}

// The first announcement is awaited here; the repeats run in a detached task, so whoever awaits
// this gets control back without sitting through the waits.
boost::asio::awaitable<void> CallSession::announce_codecs_repeatedly(std::shared_ptr<CallSession> self, std::string room,
                                                                     std::weak_ptr<Room> handle) {
  co_await announce_codecs(self, room);
  // The lambda captures nothing and takes all it needs as parameters: the coroutine keeps those in
  // its own frame, while captures would go with the lambda when this function returns.
  auto repeat = [](std::shared_ptr<CallSession> self, std::string room,
                   std::weak_ptr<Room> handle) -> boost::asio::awaitable<void> {
    for (auto wait : self->options().announce_waits) {
      co_await zorv_rt::select(self->after(wait));
      // Asked after each wait, not before, because the room may have been left or joined anew
      // meanwhile. The weak handle does not keep the room alive between rounds, though `self` does
      // keep the session.
      if (!self->is_current(room, handle)) co_return;
      co_await announce_codecs(self, room);
    }
  };
  zorv_rt::spawn(repeat(std::move(self), std::move(room), std::move(handle)), "codec announcement repeater").detach();
}

// None means the room is not joined; an empty list means we are alone in it.
std::optional<std::vector<std::string>> CallSession::others_in(const std::string& room) const {
  auto handle = room_named(room);
  if (!handle) return std::nullopt;
  std::vector<std::string> present;
  for (const auto& [who, _] : handle->remote_participants()) present.push_back(who);
  return present;
}

// Not joined and alone both give an empty list, which decide_codec takes as nobody to serve: it
// switches away from the codec in use and otherwise keeps things as they are.
std::vector<ParticipantCodecEntry> CallSession::codec_entries(const std::string& room, Codec codec) const {
  auto present = others_in(room);
  if (!present) return {};
  return answers_.entries(codec, room, *present, now());
}

bool CallSession::everyone_reads(const std::string& room, Codec codec) const {
  auto present = others_in(room);
  // The emptiness test matters: with nobody present not_yes is empty too, which would otherwise
  // count as everyone reading it.
  return present && !present->empty() && answers_.not_yes(codec, room, *present).empty();
}

std::vector<std::string> CallSession::hevc_held_by(const std::string& room) const {
  auto present = others_in(room);
  if (!present) return {};
  // Silent participants are held against H.265 as well: with bob on yes, eve on no and dan silent,
  // this gives eve and dan.
  return answers_.not_yes(Codec::hevc, room, *present);
}

boost::asio::awaitable<std::expected<void, std::string>> CallSession::publish_data(std::string room, std::string topic,
                                                                                   std::vector<uint8_t> payload) {
  auto handle = room_named(room);
  if (!handle) co_return std::unexpected(std::string("not connected"));
  livekit::room::DataPublish message;
  message.payload = std::move(payload);
  message.topic = std::move(topic);
  message.reliable = true;
  auto sent = co_await handle->publish_data(std::move(message));
  if (!sent) co_return std::unexpected(sent.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace zorv_call::session
