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

boost::asio::awaitable<void> CallSession::announce_codecs(std::string room) {
  const std::string payload = codecs_payload(can_read_hevc(), can_read_red());
  auto sent = co_await publish_data(std::move(room), std::string(kCodecsTopic),
                                    std::vector<uint8_t>(payload.begin(), payload.end()));
  if (!sent) log()->debug("could not say which codecs we read: {}", sent.error());
}

boost::asio::awaitable<void> CallSession::announce_codecs_repeatedly(std::string room, std::weak_ptr<Room> handle) {
  co_await announce_codecs(room);
  auto repeat = [](std::shared_ptr<CallSession> self, std::string room,
                   std::weak_ptr<Room> handle) -> boost::asio::awaitable<void> {
    for (auto wait : self->options.announce_waits) {
      co_await zorv_rt::select(self->after(wait));
      if (!self->is_current(room, handle)) co_return;
      co_await self->announce_codecs(room);
    }
  };
  zorv_rt::spawn(repeat(shared_from_this(), std::move(room), std::move(handle)), "codec announcement repeater")
      .detach();
}

std::vector<ParticipantCodecEntry> CallSession::codec_entries(const std::string& room,
                                                              const Guarded<AnswerTable>& answers) const {
  auto handle = room_named(room);
  if (!handle) return {};
  auto said = answers.with([&](const AnswerTable& t) {
    auto it = t.find(room);
    return it == t.end() ? std::map<std::string, bool>{} : it->second;
  });
  auto arrivals = arrived_at.with([&](const ArrivalTable& t) {
    auto it = t.find(room);
    return it == t.end() ? std::map<std::string, zorv_rt::Instant>{} : it->second;
  });
  const auto now = this->now();
  std::vector<ParticipantCodecEntry> entries;
  for (const auto& [who, _] : handle->remote_participants()) {
    ParticipantCodecEntry e;
    if (auto s = said.find(who); s != said.end()) e.said = s->second ? Said::Yes : Said::No;
    if (auto a = arrivals.find(who); a != arrivals.end())
      e.since_arrival = now > a->second ? now - a->second : zorv_rt::Duration{};
    entries.push_back(e);
  }
  return entries;
}

bool CallSession::everyone_reads_hevc(const std::string& room) const {
  auto handle = room_named(room);
  if (!handle) return false;
  auto present = handle->remote_participants();
  if (present.empty()) return false;
  return hevc_said.with([&](const AnswerTable& t) {
    auto it = t.find(room);
    if (it == t.end()) return false;
    for (const auto& [who, _] : present) {
      auto s = it->second.find(who);
      if (s == it->second.end() || !s->second) return false;
    }
    return true;
  });
}

std::vector<std::string> CallSession::hevc_held_by(const std::string& room) const {
  auto handle = room_named(room);
  if (!handle) return {};
  auto said = hevc_said.with([&](const AnswerTable& t) {
    auto it = t.find(room);
    return it == t.end() ? std::map<std::string, bool>{} : it->second;
  });
  std::vector<std::string> held;
  for (const auto& [who, _] : handle->remote_participants()) {
    auto s = said.find(who);
    if (s == said.end() || !s->second) held.push_back(who);
  }
  return held;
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
