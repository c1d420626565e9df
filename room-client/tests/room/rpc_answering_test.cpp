/*
 * Drives the answering side of RPC calls against a transport that records instead of sending, so a
 * test can inspect the exact packets and text streams a call produced. Requests come in two forms:
 * a packet given to rpc_server_task, answered with an acknowledgement packet and a response
 * packet, and a text stream given to handle_rpc_request_v2, answered with an acknowledgement
 * packet and then a response stream or an error packet. Recordings pile up for the length of a
 * test, so a test that reads them by fixed index after several calls clears them first. The last
 * tests cover the caller's side of a response stream and the reading of stream attributes.
 */
#include "room/rpc_answering.h"

#include <gtest/gtest.h>

#include <mutex>

#include "data_stream/incoming_stream_manager.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace livekit::room {
namespace {

namespace lp = livekit_protocol;
using namespace std::chrono_literals;

// Records what it is asked to send before it looks at its failure flags, so a failed attempt can
// still be seen by the test.
class RecordingTransport : public RpcTransport {
 public:
  boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(lp::DataPacket packet) override {
    // The lock lasts until co_return, which is fine here because the coroutine has no co_await and
    // so never suspends while holding it.
    std::lock_guard lock(mutex);
    packets.push_back(std::move(packet));
    if (fail_publish) co_return std::unexpected(RpcTransportError{"down"});
    co_return std::expected<void, RpcTransportError>{};
  }
  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_text(
      std::string text, data_stream::TextStreamOptions options) override {
    std::lock_guard lock(mutex);
    texts.emplace_back(std::move(text), std::move(options));
    if (fail_streams) co_return std::unexpected(data_stream::DataStreamError(data_stream::DataStreamError::Kind::SendFailed));
    co_return data_stream::TextStreamInfo{};
  }

  std::mutex mutex;
  std::vector<lp::DataPacket> packets;
  std::vector<std::pair<std::string, data_stream::TextStreamOptions>> texts;
  bool fail_publish = false;
  bool fail_streams = false;
};

using Handler = std::function<boost::asio::awaitable<RpcResult>(RpcInvocation)>;

class RpcAnsweringTest : public ::testing::Test {
 protected:
  RpcAnsweringTest() {
    rpc.transport = transport;
    rpc.server = std::make_shared<RpcServer>();
    rpc.client = std::make_shared<RpcClient>();
    // Four slots in total; RunningHandlersAreBounded takes exactly this many by hand, so the two
    // numbers must change together.
    rpc.slots = std::make_shared<RpcHandlerSlots>(4);
    // 65536 bytes: the 40000 byte request stream fits, the one of 70 * 1024 = 71680 bytes does
    // not.
    rpc.limits.max_request_bytes = 64 * 1024;
    add("echo", [](RpcInvocation i) -> boost::asio::awaitable<RpcResult> { co_return i.caller_identity + ":" + i.payload; });
    add("fail", [](RpcInvocation) -> boost::asio::awaitable<RpcResult> {
      throw std::runtime_error("broken");
      // Never reached, but co_return is what makes this lambda a coroutine. Without it the
      // exception would leave the call of the handler itself and not the awaiting of its result.
      co_return std::string();
    });
    add("own_error", [](RpcInvocation) -> boost::asio::awaitable<RpcResult> {
      co_return std::unexpected(RpcError::make(2000, "mine", "data"));
    });
    add("big", [](RpcInvocation i) -> boost::asio::awaitable<RpcResult> {
      // The request payload is the wanted response size in decimal, so a test picks the size by
      // the text it sends.
      co_return std::string(std::stoul(i.payload), 'b');
    });
    add("slow", [](RpcInvocation) -> boost::asio::awaitable<RpcResult> {
      // Far longer than the 50 ms the timeout test allows, so that call can only end by its
      // timeout.
      co_await zorv_rt::sleep(30s);
      co_return std::string("late");
    });
  }
  void add(const std::string& name, Handler h) { rpc.server->register_method(name, std::make_shared<Handler>(std::move(h))); }

  // The response packet sent for a request packet.
  lp::RpcResponse call(std::string method, std::string payload, std::uint32_t version = 1, std::uint32_t timeout_ms = 0) {
    lp::RpcRequest r;
    // A fresh id for each call, so the acknowledgement checked below cannot be one left by an
    // earlier call.
    r.id = "req-" + std::to_string(++next_id);
    r.method = std::move(method);
    r.payload = std::move(payload);
    r.version = version;
    r.response_timeout_ms = timeout_ms;
    // Runs the whole exchange to its end, so both reply packets are recorded before they are read.
    rt.block_on(rpc_server_task(rpc, "alice", r));
    std::lock_guard lock(transport->mutex);
    auto& packets = transport->packets;
    EXPECT_GE(packets.size(), 2u);
    // Packets of earlier calls are still in the list, so the pair is counted from the end: the
    // acknowledgement is second to last and the response is last.
    auto& ack = std::get<lp::DataPacket::RpcAck>(*packets[packets.size() - 2].value).value;
    EXPECT_EQ(ack.request_id, r.id);
    for (auto& p : packets) EXPECT_EQ(p.destination_identities, std::vector<std::string>{"alice"});
    return std::get<lp::DataPacket::RpcResponse>(*packets.back().value).value;
  }

  // Empty when the response carries a payload, so ASSERT_TRUE on the result also proves that the
  // call failed. The response must have its value set, as it is dereferenced unchecked.
  static std::optional<lp::RpcError> error_of(const lp::RpcResponse& r) {
    if (auto* e = std::get_if<lp::RpcResponse::Error>(&*r.value)) return e->value;
    return std::nullopt;
  }
  static std::optional<std::string> payload_of(const lp::RpcResponse& r) {
    if (auto* p = std::get_if<lp::RpcResponse::Payload>(&*r.value)) return p->value;
    return std::nullopt;
  }

  zorv_rt::Runtime rt;
  // Default member initializers run before the constructor body, so the recorder exists when the
  // body stores it in rpc, and the fixture and rpc share one object.
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  RpcAnswering rpc;
  int next_id = 0;
};

TEST_F(RpcAnsweringTest, PacketCallsAreAcknowledgedAndAnswered) {
  EXPECT_EQ(payload_of(call("echo", "hi")), "alice:hi");

  struct Case {
    const char* method;
    std::string payload;
    std::uint32_t version;
    std::uint32_t code;
    const char* message;
  };
  // Packet requests are accepted as version 1 and refused as version 2, the opposite of request
  // streams. An RpcError returned by the handler keeps its own code and message, while a thrown
  // exception becomes 1500 with the fixed message and not its own text.
  const Case cases[] = {
      {"nope", "", 1, 1400, "Method not supported at destination"},
      {"echo", "", 2, 1404, "Unsupported RPC version"},
      {"fail", "", 1, 1500, "Application error in method handler"},
      {"own_error", "", 1, 2000, "mine"},
      {"big", "15361", 1, 1504, "Response payload too large"},
  };
  for (const auto& c : cases) {
    auto e = error_of(call(c.method, c.payload, c.version));
    ASSERT_TRUE(e) << c.method;
    EXPECT_EQ(e->code, c.code) << c.method;
    EXPECT_EQ(e->message, c.message) << c.method;
  }
  // 15360 bytes is the largest response a packet may carry; the 15361 of the table above is one
  // byte over and gives 1504.
  EXPECT_EQ(payload_of(call("big", "15360"))->size(), 15360u);
  // A handler that failed leaves the answering working.
  EXPECT_EQ(payload_of(call("echo", "again")), "alice:again");
}

TEST_F(RpcAnsweringTest, HandlerPastItsResponseTimeoutIsAnsweredWithTimeout) {
  // Version 1 with a response timeout of 50 ms, against a handler that sleeps for 30 s.
  auto e = error_of(call("slow", "", 1, 50));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1502u);
  // The slot must come back on the timeout path too, or each timed-out call would lower the number
  // of handlers that can run.
  EXPECT_EQ(rpc.slots->running(), 0u);
}

TEST_F(RpcAnsweringTest, RunningHandlersAreBounded) {
  // Takes every slot directly, which stands for four running handlers without having to start any.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rpc.slots->try_take());
  auto e = error_of(call("echo", "x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1500u);
  // The code is the same 1500 a throwing handler gives, so the data text is what tells a full
  // table from a broken handler.
  EXPECT_EQ(e->data, "too many calls in progress");
  for (int i = 0; i < 4; ++i) rpc.slots->give_back();
  EXPECT_EQ(payload_of(call("echo", "x")), "alice:x");
}

// A request stream as the incoming stream manager opens it.
std::shared_ptr<data_stream::StreamReader> request_stream(data_stream::IncomingStreamManager& m, std::string id,
                                                          std::string text, std::map<std::string, std::string> attrs) {
  lp::DataStreamHeader h;
  h.stream_id = id;
  h.topic = std::string(kRpcRequestTopic);
  h.total_length = text.size();
  h.attributes = std::move(attrs);
  h.content_header = lp::DataStreamHeader::TextHeader{};
  // Opening a stream yields a list of events whose first entry holds the reader. std::get throws
  // if that entry is of another kind, which fails the test at once.
  auto reader = std::get<data_stream::TextStreamOpened>(m.handle_header(h, "alice", {})[0]).reader;
  lp::DataStreamChunk c;
  c.stream_id = id;
  // Cuts the text into pieces of at most 15000 bytes: 40000 bytes become 15000, 15000 and 10000.
  // An empty text gives no chunk at all, only header and trailer.
  for (std::size_t pos = 0; pos < text.size(); pos += 15000) {
    c.content.assign(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(std::min(text.size(), pos + 15000)));
    m.handle_chunk(c, "alice", {});
    c.chunk_index++;
  }
  lp::DataStreamTrailer t;
  t.stream_id = id;
  // The trailer goes in before the reader is handed out, so the whole request has been fed when
  // the handler starts to read.
  m.handle_trailer(t, "alice", {});
  return reader;
}

// The attributes of a well-formed request. The version stays a string so that a test can pass one
// that is refused.
std::map<std::string, std::string> attrs(std::string id, std::string method, std::string version = "2") {
  return {{"lk.rpc_request_id", id}, {"lk.rpc_request_method", method}, {"lk.rpc_request_version", version},
          {"lk.rpc_request_response_timeout_ms", "5000"}};
}

TEST_F(RpcAnsweringTest, StreamCallsAnswerWithAResponseStreamToTheCallerAlone) {
  data_stream::IncomingStreamManager m;
  rt.block_on(handle_rpc_request_v2(rpc, request_stream(m, "s1", std::string(40000, 'p'), attrs("r1", "echo")), "alice"));
  ASSERT_EQ(transport->texts.size(), 1u);
  auto& [text, options] = transport->texts[0];
  // The response has 40006 bytes, well over the 15360 a response packet may hold, so that limit
  // does not apply to response streams.
  EXPECT_EQ(text, "alice:" + std::string(40000, 'p'));
  EXPECT_EQ(options.topic, "lk.rpc_response");
  EXPECT_EQ(options.destination_identities, std::vector<std::string>{"alice"});
  EXPECT_EQ(options.attributes.at("lk.rpc_request_id"), "r1");
  ASSERT_EQ(transport->packets.size(), 1u);  // the acknowledgement only
}

TEST_F(RpcAnsweringTest, StreamCallFailuresAreAnsweredWithErrors) {
  data_stream::IncomingStreamManager m;
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> attributes;
    std::uint32_t code;
  };
  // A request without a version attribute is answered like one with an unsupported version, 1404,
  // rather than being taken as some default.
  const Case cases[] = {
      {"too large", std::string(70 * 1024, 'x'), attrs("a", "echo"), 1402},
      {"old version", "x", attrs("b", "echo", "1"), 1404},
      {"no version", "x", {{"lk.rpc_request_id", "c"}, {"lk.rpc_request_method", "echo"}}, 1404},
      {"unknown method", "x", attrs("d", "nope"), 1400},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Leaves only this call's packets: index 0 is then the acknowledgement and index 1 the error.
    transport->packets.clear();
    // The cases share one stream manager, so each stream gets an id of its own.
    rt.block_on(handle_rpc_request_v2(rpc, request_stream(m, "s" + std::to_string(++n), c.text, c.attributes), "alice"));
    ASSERT_EQ(transport->packets.size(), 2u) << c.name;
    auto e = error_of(std::get<lp::DataPacket::RpcResponse>(*transport->packets[1].value).value);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name;
  }
  transport->packets.clear();
  // The handler now succeeds but its response stream cannot be sent. The caller still gets an
  // answer, because the error travels as a packet, with code 1505.
  transport->fail_streams = true;
  rt.block_on(handle_rpc_request_v2(rpc, request_stream(m, "s9", "x", attrs("e", "echo")), "alice"));
  EXPECT_EQ(error_of(std::get<lp::DataPacket::RpcResponse>(*transport->packets[1].value).value)->code, 1505u);
}

TEST_F(RpcAnsweringTest, ResponseStreamsCompleteOnlyTheirOwnPendingCall) {
  data_stream::IncomingStreamManager m;
  auto [tx, rx] = zorv_rt::oneshot::channel<RpcResult>();
  rpc.client->add_pending_response("r1", "alice", std::move(tx));
  auto response = [&](std::string id, std::string text) {
    lp::DataStreamHeader h;
    // Id and text together make a distinct stream id for each of the three responses.
    h.stream_id = "resp-" + id + text;
    h.topic = std::string(kRpcResponseTopic);
    h.attributes = {{"lk.rpc_request_id", id}};
    // The whole text travels inside the header, so unlike request_stream no chunks or trailer are
    // fed.
    h.inline_content = lp::Bytes(text.begin(), text.end());
    h.total_length = text.size();
    h.content_header = lp::DataStreamHeader::TextHeader{};
    return std::get<data_stream::TextStreamOpened>(m.handle_header(h, "alice", {})[0]).reader;
  };
  rt.block_on(read_rpc_v2_response(rpc, response("unknown", "x"), "alice"));  // logged and dropped
  // The identity passed here is compared with the participant the call was made to, alice. A
  // response from anyone else must leave the call pending, which the count of 1 confirms, so the
  // real answer can still complete it.
  rt.block_on(read_rpc_v2_response(rpc, response("r1", "forged"), "mallory"));
  EXPECT_EQ(rpc.client->pending_count(), 1u);
  rt.block_on(read_rpc_v2_response(rpc, response("r1", "answer"), "alice"));
  EXPECT_EQ(rx.try_recv()->value(), "answer");
}

TEST_F(RpcAnsweringTest, StreamAttributesAreReadAsDecimalNumbersWithTheirDefaults) {
  add("timeout", [](RpcInvocation i) -> boost::asio::awaitable<RpcResult> {
    // Echoes the timeout the handler was given, so the response text shows how the attribute was
    // read.
    co_return std::to_string(i.response_timeout.count());
  });
  data_stream::IncomingStreamManager m;
  int n = 0;
  auto answer = [&](std::map<std::string, std::string> a) -> std::optional<std::string> {
    transport->texts.clear();
    transport->packets.clear();
    rt.block_on(handle_rpc_request_v2(rpc, request_stream(m, "attr" + std::to_string(++n), "x", std::move(a)), "alice"));
    if (transport->texts.empty()) return std::nullopt;  // answered with an error packet
    return transport->texts[0].first;
  };
  // An empty optional leaves the timeout attribute out altogether, which is a different case from
  // an attribute with empty text.
  auto with = [](std::string version, std::optional<std::string> timeout) {
    std::map<std::string, std::string> a{{"lk.rpc_request_id", "t"}, {"lk.rpc_request_method", "timeout"},
                                         {"lk.rpc_request_version", std::move(version)}};
    if (timeout) a["lk.rpc_request_response_timeout_ms"] = *timeout;
    return a;
  };
  for (const char* version : {"2", "+2", "02"}) EXPECT_EQ(answer(with(version, "250")), "250") << version;
  // 4294967298 is 2^32 + 2 and would pass as version 2 if it were cut to 32 bits, so it has to be
  // refused as out of range.
  for (const char* version : {"2.0", "-2", " 2", "", "4294967298"}) EXPECT_EQ(answer(with(version, "250")), std::nullopt) << version;
  EXPECT_EQ(answer(with("2", "+250")), "250");
  // A timeout that cannot be read falls back to 15000 ms, where an unreadable version fails the
  // call. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold.
  for (std::optional<std::string> t : {std::optional<std::string>("abc"), std::optional<std::string>("-5"),
                                       std::optional<std::string>(""), std::optional<std::string>("18446744073709551616"),
                                       std::optional<std::string>()})
    EXPECT_EQ(answer(with("2", t)), "15000") << t.value_or("(missing)");
}

// A quote, a backslash and a newline each come out as a two-character escape, which keeps the text
// on one line.
TEST(RpcTransportError, DebugFormEscapes) {
  EXPECT_EQ((RpcTransportError{"a \"b\"\\\n"}.debug()), "RpcTransportError(\"a \\\"b\\\"\\\\\\n\")");
}

}  // namespace
}  // namespace livekit::room
