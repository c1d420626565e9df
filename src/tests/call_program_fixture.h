// The program with a call page: it joins the test media server, which runs in the test process
// together with peers (Rooms of the room client), all in the program's network namespace. The
// program's sound devices are stand-ins.
#pragma once

// The room client's headers before the harness's X11 ones, whose macros take their names.
#include "../../room-client/tests/participants/mini_room.h"
#include "../../room-client/tests/rtc_engine/server_test.h"
#include "room/room.h"

#include "program_harness.h"

namespace {

namespace room = livekit::room;
using livekit_test::MediaServer;
using livekit::server_test::pick_event;

constexpr const char* kRoom = "r";  // the media server's room

class CallProgram : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    extra_env_ = {"ZORV_AUDIO_DEVICES=null", "ZORV_WEBRTC_LOOPBACK=1", "ZORV_LOG=debug,libwebrtc=warn"};
    stderr_file_ = root_ / "program.log";
    first_ = start({}, true);
    auto path = main_page_path();
    ASSERT_TRUE(path) << "the main page did not appear";
    page_.emplace(debug_port_, *path);
    ASSERT_EQ(wait_for(*page_, "typeof window.__ZORV__", "object"), "object");
    ASSERT_EQ(page_->evaluate("window.__calls = []; window.__ZORV__.listen('zorv://call', (e) => "
                              "window.__calls.push(JSON.stringify(e.payload))); true"),
              true);
  }
  void TearDown() override {
    for (auto& peer : peers_) (void)rt_.block_on(peer.room->close());
    if (HasFailure()) {
      try {
        for (const auto& e : call_events()) std::cerr << "page saw " << e << "\n";
      } catch (const std::exception&) {
      }
      stop_first();
      auto log = read_file(stderr_file_);
      std::error_code ignored;
      fs::copy_file(stderr_file_, fs::temp_directory_path() / fmt::format("zorv-call-program-{}.log", ::getpid()),
                    fs::copy_options::overwrite_existing, ignored);
      std::cerr << "the program's log ends:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
    Program::TearDown();
  }

  // The page's invoke of `command`, as {"ok": value} or {"error": text}.
  Json invoke(const std::string& command, const Json& args) {
    return page_->evaluate(invoke_expression(command, args));
  }
  static std::string invoke_expression(const std::string& command, const Json& args) {
    return fmt::format("window.__ZORV__.invoke({}, {}).then((v) => ({{ok: v}}), (e) => ({{error: String(e)}}))",
                       Json(command).dump(), args.dump());
  }
  Json connect(const std::string& name, const std::string& identity = "alice") {
    return invoke("call_connect", {{"room", name},
                                   {"url", server_.url()},
                                   {"token", MediaServer::token(kRoom, identity)},
                                   {"encrypted", false}});
  }

  // The call events the page received so far, as their JSON texts.
  std::vector<std::string> call_events() {
    return page_->evaluate("window.__calls").get<std::vector<std::string>>();
  }
  // Waits until the page has received an event whose text contains `part`.
  bool page_saw(const std::string& part, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      for (const auto& e : call_events())
        if (e.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  room::Room::Connected& join_peer(const std::string& identity, std::optional<room::E2eeOptions> e2ee = {}) {
    room::RoomOptions o;
    o.engine.session.factory = factory_;
    o.encryption = std::move(e2ee);
    auto joined = rt_.block_on(room::Room::connect(server_.url(), MediaServer::token(kRoom, identity), o));
    if (!joined) throw std::runtime_error(joined.error().to_string());
    peers_.push_back(std::move(*joined));
    return peers_.back();
  }

  template <class Pred>
  bool peer_sees(room::Room::Connected& peer, Pred pred, std::chrono::seconds limit = 20s) {
    return pick_event(rt_, peer.events, limit, [&](room::RoomEvent& e) -> std::optional<bool> {
             if (pred(e)) return true;
             return std::nullopt;
           }).has_value();
  }

  // Whether the program's log holds `line` within a moment.
  bool logged(const std::string& line) {
    for (int i = 0; i < 100; ++i) {
      if (read_file(stderr_file_).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool server_has(const std::string& identity) { return server_.participant(kRoom, identity).has_value(); }

  // How many threads of the program bear `name`.
  int program_threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", first_))) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
  }

  MediaServer server_;
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory_ = livekit::server_test::loopback_factory();
  zorv_rt::Runtime rt_{livekit::server_test::runtime_options()};
  std::vector<room::Room::Connected> peers_;
  std::optional<Page> page_;
};

}  // namespace
