// Data streams and procedure calls inside one process: a 1 MiB text through the sender's
// packet building and the receiver's reassembly (plain chunks and raw DEFLATE), and the
// answering path of a call over packets and over streams with a transport that returns at once.
#include <benchmark/benchmark.h>

#include "data_stream/incoming_stream_manager.h"
#include "data_stream/outgoing_text_stream.h"
#include "room/rpc_answering.h"
#include "zorv_rt/runtime.h"

namespace {

namespace lp = livekit_protocol;
using namespace livekit;

// A generator with a fixed seed yields the same text on every run. The first step turns 7 into
// 3429651764 after wrapping at 32 bits; its upper half is 52332, so the text begins with "word332
// ".
std::string sample_text(std::size_t size) {
  std::string text;
  std::uint32_t x = 7;
  while (text.size() < size) {
    x = x * 1103515245 + 12345;
    text += "word" + std::to_string((x >> 16) % 1000) + ' ';
  }
  // The loop adds whole words and can overshoot by a few characters; the cut makes the length
  // exact, even in the middle of a word.
  text.resize(size);
  return text;
}

// Every identity gets the same answers, and the lambdas capture by value, so the lookup stays
// usable after this call returns.
data_stream::ReceiverLookup receivers(std::int32_t protocol, bool deflate) {
  return {[=](const std::string&) { return protocol; },
          [=](const std::string&) {
            return deflate ? std::vector{lp::ClientCapability::CapCompressionDeflateRaw}
                           : std::vector<lp::ClientCapability>{};
          },
          [] { return std::vector<std::string>{"bob"}; }};
}

void feed(data_stream::IncomingStreamManager& m, std::vector<lp::DataPacket>& packets,
          std::shared_ptr<data_stream::StreamReader>& reader) {
  // Packets must come in sending order, because the header opens the stream and sets the caller's
  // reader before chunks and trailer refer to it. Each packet's value is dereferenced unchecked,
  // so it must be present.
  for (auto& p : packets) {
    if (auto* h = std::get_if<lp::DataPacket::StreamHeader>(&*p.value))
      reader = std::get<data_stream::TextStreamOpened>(m.handle_header(h->value, "alice", {})[0]).reader;
    else if (auto* c = std::get_if<lp::DataPacket::StreamChunk>(&*p.value))
      m.handle_chunk(c->value, "alice", {});
    else if (auto* t = std::get_if<lp::DataPacket::StreamTrailer>(&*p.value))
      m.handle_trailer(t->value, "alice", {});
  }
}

void BM_TextStream1MiB(benchmark::State& state) {
  zorv_rt::Runtime rt;
  auto text = sample_text(1 << 20);
  // Argument 0 gives protocol 1 without capabilities, for plain chunks; argument 1 gives protocol
  // 2 with raw DEFLATE.
  auto lookup = receivers(state.range(0) ? 2 : 1, state.range(0) != 0);
  for (auto _ : state) {
    auto batch = data_stream::build_text_stream(text, {.topic = "t"}, lookup, 0);
    data_stream::IncomingStreamManager m;
    std::shared_ptr<data_stream::StreamReader> reader;
    feed(m, batch->packets, reader);
    // All packets have been fed by now, so the read never waits for a sender. One pass times
    // building, reassembly and reading together.
    auto got = rt.block_on(reader->read_all());
    if (!got || got->size() != text.size()) state.SkipWithError("text did not arrive intact");
  }
  // Counts the uncompressed text in both modes, so their throughputs compare directly even though
  // DEFLATE sends fewer bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  state.SetLabel(state.range(0) ? "raw deflate" : "plain chunks");
}
BENCHMARK(BM_TextStream1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Both operations finish without suspending, which leaves only the answering path in the timings.
class NullTransport : public room::RpcTransport {
 public:
  boost::asio::awaitable<std::expected<void, room::RpcTransportError>> publish(lp::DataPacket) override {
    co_return std::expected<void, room::RpcTransportError>{};
  }
  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_text(
      std::string, data_stream::TextStreamOptions) override {
    co_return data_stream::TextStreamInfo{};
  }
};

room::RpcAnswering answering() {
  room::RpcAnswering rpc;
  rpc.transport = std::make_shared<NullTransport>();
  rpc.server = std::make_shared<room::RpcServer>();
  rpc.client = std::make_shared<room::RpcClient>();
  rpc.slots = std::make_shared<room::RpcHandlerSlots>(64);
  using H = std::function<boost::asio::awaitable<room::RpcResult>(room::RpcInvocation)>;
  rpc.server->register_method("echo", std::make_shared<H>([](room::RpcInvocation i) -> boost::asio::awaitable<room::RpcResult> {
                                // The invocation is taken by value, so the coroutine frame owns
                                // the payload it returns.
                                co_return i.payload;
                              }));
  return rpc;
}

void BM_RpcAnswerPacket(benchmark::State& state) {
  zorv_rt::Runtime rt;
  auto rpc = answering();
  // The method must match the name registered in answering(), or the echo handler would not be the
  // one measured.
  lp::RpcRequest r{"id", "echo", "hello", 5000, 1, {}};
  for (auto _ : state) rt.block_on(room::rpc_server_task(rpc, "alice", r));
}
BENCHMARK(BM_RpcAnswerPacket)->Unit(benchmark::kMicrosecond);

void BM_RpcAnswerStream(benchmark::State& state) {
  zorv_rt::Runtime rt;
  auto rpc = answering();
  data_stream::IncomingStreamManager m;
  int n = 0;
  for (auto _ : state) {
    lp::DataStreamHeader h;
    // One manager serves all iterations, so each request gets a stream id of its own; the same id
    // also serves as the request id.
    h.stream_id = std::to_string(++n);
    h.topic = "lk.rpc_request";
    h.attributes = {{"lk.rpc_request_id", h.stream_id}, {"lk.rpc_request_method", "echo"}, {"lk.rpc_request_version", "2"}};
    // The whole two-byte payload rides in the header and total_length agrees with it, so no chunk
    // or trailer is fed.
    h.inline_content = lp::Bytes{'h', 'i'};
    h.total_length = 2;
    // Marks the stream as text; the std::get below throws if the first event is not an opened text
    // stream.
    h.content_header = lp::DataStreamHeader::TextHeader{};
    auto reader = std::get<data_stream::TextStreamOpened>(m.handle_header(h, "alice", {})[0]).reader;
    rt.block_on(room::handle_rpc_request_v2(rpc, reader, "alice"));
  }
}
BENCHMARK(BM_RpcAnswerStream)->Unit(benchmark::kMicrosecond);

}  // namespace
