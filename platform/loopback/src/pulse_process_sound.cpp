/*
 * Turns PulseAudio sink inputs into recorded streams through a chain of asynchronous requests. The
 * first listing or a "new" event leads to on_sink_input, which filters by process and reserves an
 * entry in recorders_; on_sink then opens a record stream on the sink's monitor, and on_read
 * passes its samples to the packet callback. When a stream fails or ends, on_state removes its
 * entry and asks for the sink input again, which re-enters the chain. The callbacks run on the
 * main-loop thread, so other threads touch recorders_ and closing_ under the loop lock, while the
 * stream count has a mutex of its own.
 */
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "zorv_platform/audio/pulse_loop.h"
#include "zorv_platform/audio/pulse_wait.h"
#include "zorv_platform/loopback/process_sound.h"

namespace zorv_platform::loopback {

namespace {

using audio::detail::Completion;
using audio::detail::PulseLoop;

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48000, 2};

class PulseProcessSound : public ProcessSound {
 public:
  PulseProcessSound(ProcessSoundOptions opts, PacketCallback packets, StreamEndCallback ended)
      : opts_(std::move(opts)), packets_(std::move(packets)), ended_(std::move(ended)), self_pid_(getpid()) {}

  ~PulseProcessSound() override {
    if (!loop_.loop()) return;
    PulseLoop::Lock lock(loop_.loop());
    // Answers still under way can arrive after the lock is released and before loop_ is destroyed;
    // this flag makes on_sink_input and on_sink open nothing then.
    closing_ = true;
    pa_context_set_subscribe_callback(loop_.context(), nullptr, nullptr);
    for (auto& [index, rec] : recorders_) drop_stream(rec.stream);
    recorders_.clear();
  }

  std::expected<void, std::string> start() {
    if (auto r = loop_.connect(opts_.client_name, opts_.limit); !r) return std::unexpected(r.error().text());
    auto listed = std::make_shared<Completion>();
    {
      // Held so that no answer can run before listed_ is set, and released before the wait below,
      // because the main-loop thread needs it to deliver the answer.
      PulseLoop::Lock lock(loop_.loop());
      listed_ = listed;
      // Subscribing before listing leaves no gap: a stream that starts in between is reported by
      // its event, and one seen both ways is refused by the recorders_ check in on_sink_input.
      pa_context_set_subscribe_callback(loop_.context(), on_event, this);
      if (auto* op = pa_context_subscribe(loop_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))
        pa_operation_unref(op);
      auto* op = pa_context_get_sink_input_info_list(loop_.context(), on_sink_input, this);
      if (!op) return std::unexpected(loop_.last_error("listing what plays").text());
      pa_operation_unref(op);
    }
    if (!listed->wait(opts_.limit)) return std::unexpected(std::string("the sound server listed nothing in time"));
    return {};
  }

  size_t streams() const override {
    std::lock_guard lock(count_mu_);
    return count_;
  }

 private:
  // A null stream marks an index as reserved while its sink is being looked up; set_count leaves
  // such entries out.
  struct Recorder {
    pa_stream* stream = nullptr;
  };

  bool chosen(const pa_sink_input_info* i) const {
    const char* pid_text = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid_text) return false;  // a stream that does not say whose it is cannot be told apart
    pid_t pid = static_cast<pid_t>(std::strtol(pid_text, nullptr, 10));
    // strtol gives 0 for text without a number, so that is refused here too.
    if (pid <= 0) return false;
    if (opts_.process) return in_process_tree(pid, *opts_.process);
    return !in_process_tree(pid, self_pid_);
  }

  // Main-loop thread from here on.
  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self_) {
    auto* self = static_cast<PulseProcessSound*>(self_);
    // Only new streams matter here; the end of a recorded one is noticed by on_state.
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) {
      if (auto* op = pa_context_get_sink_input_info(c, index, on_sink_input, self)) pa_operation_unref(op);
    }
  }

  static void on_sink_input(pa_context* c, const pa_sink_input_info* i, int eol, void* self_) {
    auto* self = static_cast<PulseProcessSound*>(self_);
    // Once listed_ is reset, the ends of later single lookups pass through without effect.
    if (eol) {
      if (self->listed_) self->listed_->finish(true), self->listed_.reset();
      return;
    }
    if (!i || self->closing_ || self->recorders_.count(i->index) || !self->chosen(i)) return;
    // Recorded through the monitor of the sink it plays on, limited to this one stream.
    auto* pending = new std::pair<PulseProcessSound*, uint32_t>(self, i->index);
    if (auto* op = pa_context_get_sink_info_by_index(c, i->sink, on_sink, pending))
      pa_operation_unref(op);
    else
      delete pending;
    // The answer comes later on this same thread, so on_sink finds this entry, and a second report
    // of the index is refused meanwhile.
    self->recorders_[i->index] = Recorder{};
  }

  static void on_sink(pa_context* c, const pa_sink_info* s, int eol, void* userdata) {
    auto* p = static_cast<std::pair<PulseProcessSound*, uint32_t>*>(userdata);
    // The pair must outlive the call that carries the sink, so it is freed only at the closing
    // call of the lookup.
    if (eol) {
      delete p;
      return;
    }
    auto [self, input] = *p;
    if (!s || self->closing_) return;
    auto it = self->recorders_.find(input);
    if (it == self->recorders_.end() || it->second.stream) return;
    auto* st = pa_stream_new(c, "process sound", &kSpec, nullptr);
    if (!st) return;
    // Must precede the connect. It also gives the stream its key, which key_of reads back.
    pa_stream_set_monitor_stream(st, input);
    pa_stream_set_read_callback(st, on_read, self);
    pa_stream_set_state_callback(st, on_state, self);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 10 ms at 48000 Hz with two 2-byte channels is 1920 bytes, or 480 frames per fragment.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &kSpec));
    auto source = std::to_string(s->monitor_source);
    if (pa_stream_connect_record(st, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      pa_stream_unref(st);
      self->recorders_.erase(it);
      return;
    }
    it->second.stream = st;
    self->set_count();
  }

  static uint32_t key_of(pa_stream* s) { return pa_stream_get_monitor_stream(s); }

  static void on_read(pa_stream* s, size_t, void* self_) {
    auto* self = static_cast<PulseProcessSound*>(self_);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      // Zero bytes means the buffer is empty, and then pa_stream_drop must not be called.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        // The span points into PulseAudio's buffer and is valid only until the drop below, so the
        // callback must copy what it keeps.
        self->packets_(key_of(s), std::span<const int16_t>(static_cast<const int16_t*>(data), bytes / 2));
      } else {
        std::vector<int16_t> zeros(bytes / 2);  // a hole keeps its length as silence
        self->packets_(key_of(s), zeros);
      }
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* self_) {
    auto* self = static_cast<PulseProcessSound*>(self_);
    auto state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    // The program's stream went away, or moved to another device: ask whether it is still
    // there, and record it anew on its new device if so.
    uint32_t key = key_of(s);
    auto it = self->recorders_.find(key);
    if (it == self->recorders_.end() || it->second.stream != s) return;
    // Fetched before drop_stream, which gives up our reference to the stream.
    auto* ctx = pa_stream_get_context(s);
    drop_stream(s);
    // Erased before the new lookup, since on_sink_input skips an index that still has an entry.
    self->recorders_.erase(it);
    self->set_count();
    if (self->ended_) self->ended_(key);
    if (!self->closing_)
      if (auto* op = pa_context_get_sink_input_info(ctx, key, on_sink_input, self)) pa_operation_unref(op);
  }

  static void drop_stream(pa_stream* s) {
    if (!s) return;
    // Callbacks are cleared first so that the disconnect cannot re-enter on_state.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
      pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  void set_count() {
    size_t n = 0;
    for (auto& [k, r] : recorders_) n += r.stream != nullptr;
    std::lock_guard lock(count_mu_);
    count_ = n;
  }

  ProcessSoundOptions opts_;
  PacketCallback packets_;
  StreamEndCallback ended_;
  pid_t self_pid_;
  // Main-loop thread only.
  std::map<uint32_t, Recorder> recorders_;
  std::shared_ptr<Completion> listed_;
  bool closing_ = false;
  mutable std::mutex count_mu_;
  size_t count_ = 0;
  // Last, so it goes first: its destructor stops the main-loop thread before the state that
  // thread's callbacks use is gone.
  PulseLoop loop_;
};

}  // namespace

std::expected<std::unique_ptr<ProcessSound>, std::string> ProcessSound::start(ProcessSoundOptions opts,
                                                                               PacketCallback packets,
                                                                               StreamEndCallback ended) {
  auto p = std::make_unique<PulseProcessSound>(std::move(opts), std::move(packets), std::move(ended));
  if (auto r = p->start(); !r) return std::unexpected(r.error());
  return p;
}

}  // namespace zorv_platform::loopback
