/*
 * Defines what can be asked of the audio thread: one struct per request, joined in the
 * AudioCommand variant that travels through a single queue. Requests whose sender waits carry a
 * promise for the answer, the others are sent and forgotten. Microphone commands name their stream
 * by id.
 */
#pragma once
// The messages of the audio thread's command channel and their reply channels.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/blocking_channel.h"
#include "audio/microphone_path.h"

namespace zorv_call {

// A promise can only be moved, so commands holding one are moved through the channel. If it is
// destroyed unanswered, the waiting future throws instead of blocking for good.
template <class T>
using Reply = std::promise<T>;
using TextResult = std::optional<std::string>;  // nullopt: success; else the error text

struct DeviceLists {
  std::vector<std::string> inputs, outputs;
};

namespace cmd {
// The reply holds either the opened rate or the error text.
struct OpenMicrophone {
  Reply<std::variant<uint32_t, std::string>> reply;
  std::optional<std::string> device;
  std::optional<uint32_t> rate;
  FrameSender frames;
  uint64_t id;
};
struct PauseMicrophone { uint64_t id; };
struct ResumeMicrophone { Reply<TextResult> reply; uint64_t id; };
struct CloseMicrophone { uint64_t id; };
struct ListDevices { Reply<DeviceLists> reply; };
struct SetSpeakers { Reply<TextResult> reply; std::optional<std::string> device; };
struct StartSpeakers { Reply<uint32_t> reply; std::optional<std::string> device; };
struct ReleaseSpeakers {};
struct SpeakersFailed {};
struct MicrophoneFailed { uint64_t id; };
}  // namespace cmd

using AudioCommand = std::variant<cmd::OpenMicrophone, cmd::PauseMicrophone, cmd::ResumeMicrophone,
                                  cmd::CloseMicrophone, cmd::ListDevices, cmd::SetSpeakers, cmd::StartSpeakers,
                                  cmd::ReleaseSpeakers, cmd::SpeakersFailed, cmd::MicrophoneFailed>;
using CommandSender = BlockingSender<AudioCommand>;
using CommandReceiver = BlockingReceiver<AudioCommand>;

// The first means the command was not queued, the second that its reply was dropped unanswered.
inline constexpr const char* kSendClosed = "sending on a closed channel";
inline constexpr const char* kReceiveClosed = "receiving on a closed channel";

}  // namespace zorv_call
