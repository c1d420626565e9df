/*
 * Keeps a snapshot of the PulseAudio server's sinks, sources and default devices, and answers
 * device questions from it. start() connects, subscribes to change events and waits for the first
 * snapshot. Events and refresh_now() both lead to refresh(), which sends three requests; their
 * callbacks fill building_, and part_done() publishes it as snap_ when the last part is in. The
 * refresh state is guarded by the loop's lock, which the main-loop thread holds while dispatching
 * callbacks, and snap_ by mu_. Streams get a connection of their own from open_pulse_stream().
 */
#include "zorv_platform/audio/pulse_host.h"

#include <mutex>

#include "zorv_platform/audio/pulse_loop.h"
#include "pulse_stream.h"
#include "zorv_platform/audio/pulse_wait.h"

namespace zorv_platform::audio {

namespace {

using detail::Completion;
using detail::PulseLoop;

struct Entry {
  DeviceInfo info;
  StreamConfig config;
};

struct Snapshot {
  std::vector<Entry> sinks, sources;
  std::string default_sink, default_source;
};

class PulseHost : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  explicit PulseHost(PulseOptions opts) : opts_(std::move(opts)) {}
  // Device events can still be dispatched until the loop has stopped: they must find the host
  // closing rather than a loop that is half gone.
  ~PulseHost() override {
    if (loop_ && loop_->loop()) {
      PulseLoop::Lock lock(loop_->loop());
      closing_ = true;
      if (loop_->context()) pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
    }
    // Outside the lock: ~PulseLoop takes that lock itself, and stopping the loop joins a thread
    // that needs it to finish.
    loop_.reset();
  }

  std::expected<void, DeviceError> start() {
    loop_ = std::make_unique<PulseLoop>();
    if (auto r = loop_->connect(opts_.client_name, opts_.limit); !r) return r;
    auto first = std::make_shared<Completion>();
    {
      PulseLoop::Lock lock(loop_->loop());
      first_ = first;
      pa_context_set_subscribe_callback(loop_->context(), on_event, this);
      auto* op = pa_context_subscribe(
          loop_->context(),
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                              PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr);
      if (op) pa_operation_unref(op);
      refresh();
    }
    // Waits with the lock released, since the callbacks that finish the first snapshot need it. A
    // list that failed still counts as answered, so success here does not promise a device.
    if (!first->wait(opts_.limit))
      return std::unexpected(DeviceError{DeviceError::Kind::backend_specific, "the sound server listed no devices"});
    return {};
  }

  std::expected<std::vector<DeviceInfo>, DeviceError> devices(Direction d) override {
    // If the server does not answer within the limit, the previous snapshot is used.
    refresh_now();
    std::lock_guard lock(mu_);
    std::vector<DeviceInfo> out;
    for (auto& e : d == Direction::input ? snap_.sources : snap_.sinks) out.push_back(e.info);
    return out;
  }

  std::optional<DeviceInfo> default_device(Direction d) override {
    refresh_now();
    std::lock_guard lock(mu_);
    auto& id = d == Direction::input ? snap_.default_source : snap_.default_sink;
    for (auto& e : d == Direction::input ? snap_.sources : snap_.sinks)
      if (e.info.id == id) return e.info;
    return std::nullopt;
  }

  // Reads the snapshot as it stands, with no refresh. A device known only in the other direction
  // gives stream_type_not_supported, an unknown id device_not_available.
  std::expected<StreamConfig, DeviceError> default_config(const DeviceInfo& dev, Direction d) override {
    std::lock_guard lock(mu_);
    for (auto& e : d == Direction::input ? snap_.sources : snap_.sinks)
      if (e.info.id == dev.id) return e.config;
    for (auto& e : d == Direction::input ? snap_.sinks : snap_.sources)
      if (e.info.id == dev.id) return std::unexpected(DeviceError{DeviceError::Kind::stream_type_not_supported, {}});
    return std::unexpected(DeviceError{DeviceError::Kind::device_not_available, {}});
  }

  std::expected<std::unique_ptr<Stream>, DeviceError> build_input(const DeviceInfo& dev, const StreamConfig& cfg,
                                                                  InputCallback data, ErrorCallback error) override {
    return detail::open_pulse_stream(opts_.client_name, opts_.limit, dev.id, Direction::input, cfg, std::move(data), {},
                                     std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, DeviceError> build_output(const DeviceInfo& dev, const StreamConfig& cfg,
                                                                   OutputCallback data, ErrorCallback error) override {
    return detail::open_pulse_stream(opts_.client_name, opts_.limit, dev.id, Direction::output, cfg, {},
                                     std::move(data), std::move(error));
  }

 private:
  // The events keep the snapshot current, but a stream of ours can fail before the event of its
  // device's removal has been read: a question about devices asks the server afresh (bounded).
  void refresh_now() {
    auto done = std::make_shared<Completion>();
    {
      PulseLoop::Lock lock(loop_->loop());
      // Queued before refresh() so that the requests made there, or the follow-up ones if a
      // refresh is already running, wake this caller. Must not run on the main-loop thread, which
      // would wait for itself.
      next_waiters_.push_back(done);
      refresh();
    }
    done->wait(opts_.limit);
  }

  // Main-loop thread from here on.
  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseHost*>(self)->refresh();
  }

  // Asks for the server info and both lists; the snapshot is swapped in when all three are in.
  void refresh() {
    if (closing_) return;
    if (building_parts_ > 0) {
      again_ = true;  // answers of the running refresh come first; ask again after them
      return;
    }
    // Callers that arrive from here on join next_waiters_, so they are woken by answers requested
    // after their question and not by older ones.
    waiters_ = std::move(next_waiters_);
    next_waiters_.clear();
    auto* ctx = loop_->context();
    building_ = Snapshot{};
    // Set to 3 before the first request because a request that cannot be made calls part_done() at
    // once: if all three fail, the count goes 3, 2, 1, 0 and the waiters are still released.
    building_parts_ = 3;
    if (auto* op = pa_context_get_server_info(ctx, on_server, this)) pa_operation_unref(op); else part_done();
    if (auto* op = pa_context_get_sink_info_list(ctx, on_sink, this)) pa_operation_unref(op); else part_done();
    if (auto* op = pa_context_get_source_info_list(ctx, on_source, this)) pa_operation_unref(op); else part_done();
  }
  void part_done() {
    if (--building_parts_ > 0) return;
    {
      // mu_ is taken while the loop's lock is held; code holding mu_ must therefore not take the
      // loop's lock.
      std::lock_guard lock(mu_);
      snap_ = std::move(building_);
    }
    if (first_) {
      first_->finish(true);
      first_.reset();
    }
    for (auto& w : waiters_) w->finish(true);
    waiters_.clear();
    // Changes reported during the refresh are covered by one more, however many there were.
    if (again_) {
      again_ = false;
      refresh();
    }
  }
  static StreamConfig config_of(const pa_sample_spec& ss) {
    // The server converts any format; the layer offers float samples at the device's rate.
    return {ss.rate, static_cast<uint16_t>(ss.channels), SampleFormat::F32};
  }
  static void on_server(pa_context*, const pa_server_info* i, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    // A failed request has a null i: the default names stay empty, but the part must still count
    // or the waiters would run into their limit.
    if (i) {
      h->building_.default_sink = i->default_sink_name ? i->default_sink_name : "";
      h->building_.default_source = i->default_source_name ? i->default_source_name : "";
    }
    h->part_done();
  }
  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    // eol is nonzero at the end of the list and also on an error, and i must not be read then;
    // either way the part is counted once.
    if (eol) return h->part_done();
    Entry e;
    e.info.id = i->name;
    if (i->description) e.info.name = i->description;
    e.info.output = true;
    e.config = config_of(i->sample_spec);
    h->building_.sinks.push_back(std::move(e));
  }
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* h = static_cast<PulseHost*>(self);
    if (eol) return h->part_done();
    Entry e;
    e.info.id = i->name;
    if (i->description) e.info.name = i->description;
    e.info.input = true;
    e.config = config_of(i->sample_spec);
    h->building_.sources.push_back(std::move(e));
  }

  PulseOptions opts_;
  std::unique_ptr<PulseLoop> loop_;
  std::mutex mu_;
  Snapshot snap_;
  // Main-loop thread only.
  Snapshot building_;
  // Answers still due; above 0 means a refresh is running.
  int building_parts_ = 0;
  bool again_ = false;
  bool closing_ = false;
  std::shared_ptr<Completion> first_;
  std::vector<std::shared_ptr<Completion>> waiters_, next_waiters_;
};

}  // namespace

std::expected<std::shared_ptr<Host>, DeviceError> connect_pulse(PulseOptions opts) {
  auto host = std::make_shared<PulseHost>(std::move(opts));
  if (auto r = host->start(); !r) return std::unexpected(r.error());
  return host;
}

}  // namespace zorv_platform::audio
