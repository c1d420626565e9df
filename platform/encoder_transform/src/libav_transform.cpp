// Encoder transforms over libavcodec's software encoders. Settings given before the types are
// set are applied when the encoder opens (at the input type); while streaming only the mean bit
// rate (libx264 reconfigures itself on it) and whole-picture requests are taken.
#include <algorithm>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include <libyuv/planar_functions.h>

#include "zorv_platform/encoder_transform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace zorv_platform::encoder_transform {
namespace {

// av_name travels through Activation::backend and comes back as the name that open() looks up.
struct Backend {
  const char* av_name;
  const char* friendly_name;
  Subtype output;
};
// enumerate() lists matches in this order. NV12 has no row, so asking for it as output finds
// nothing.
constexpr Backend kBackends[] = {
    {"libx264", "x264 H.264 software encoder", Subtype::H264},
    {"libx265", "x265 H.265 software encoder", Subtype::HEVC},
};

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

Error fail(std::string message, int32_t code = kFail) { return Error{code, std::move(message)}; }

// Kept apart from the codec context so that the values survive close() and apply again when
// another type reopens the encoder.
struct Settings {
  uint32_t mean_bitrate = 2'000'000;
  bool low_latency = false;
  uint32_t gop = 0;  // 0: the encoder's own
  std::optional<uint32_t> max_qp;
  std::optional<uint32_t> min_qp;
  uint32_t quality = 70;
};

// 0..100 from fastest to best, onto x264/x265 presets.
const char* preset_for(uint32_t quality) {
  // The default of 70 gives superfast; 39 gives ultrafast and 75 veryfast.
  if (quality < 40) return "ultrafast";
  if (quality < 75) return "superfast";
  return "veryfast";
}

// set_output_type() records the type, set_input_type() opens the encoder, process_input() encodes
// a picture and queues whatever is finished in ready_, and process_output() takes from that queue.
// A non-null context_ is what marks the transform as streaming, so every failure in open() must
// leave it null.
class LibavTransform final : public Transform {
 public:
  explicit LibavTransform(const Activation& activation) : activation_(activation) {}
  ~LibavTransform() override { close(); }

  bool asynchronous() const override { return false; }
  bool d3d11_aware() const override { return true; }
  void set_low_latency(bool on) override { settings_.low_latency = on; }

  Result<void> set_value(Property property, uint32_t value) override {
    const bool streaming = context_ != nullptr;
    switch (property) {
      case Property::RateControl:
        if (value != 0) return std::unexpected(fail("only constant bit rate is served", kInvalidArgument));
        return {};
      case Property::MeanBitRate:
        if (value == 0) return std::unexpected(fail("a bit rate of 0", kInvalidArgument));
        // Stored before the streaming check, so the next open() uses the value even where the
        // running encoder refuses it.
        settings_.mean_bitrate = value;
        if (streaming) {
          if (activation_.output != Subtype::H264)
            return std::unexpected(fail("the bit rate cannot change while streaming", kNotImplemented));
          // libx264 compares these with its own at every picture and reconfigures.
          context_->bit_rate = value;
          context_->rc_max_rate = value;
          // A buffer as large as the rate holds one second of output: 2,000,000 bits at 2,000,000
          // bits per second. The field is an int, hence the cap.
          context_->rc_buffer_size = static_cast<int>(std::min<uint64_t>(value, INT32_MAX));
        }
        return {};
      case Property::LowLatency:
        if (streaming) return std::unexpected(fail("not while streaming", kNotImplemented));
        settings_.low_latency = value != 0;
        return {};
      case Property::BPictures:
        if (value != 0) return std::unexpected(fail("B pictures are not served", kInvalidArgument));
        return {};
      case Property::GOP:
        if (streaming) return std::unexpected(fail("not while streaming", kNotImplemented));
        settings_.gop = value;
        return {};
      case Property::MaxQP:
      case Property::MinQP:
        // Tested before the streaming state, so an out-of-range value is reported as invalid
        // either way.
        if (value > 51) return std::unexpected(fail("a QP above 51", kInvalidArgument));
        if (streaming) return std::unexpected(fail("QP bounds are fixed while streaming", kNotImplemented));
        (property == Property::MaxQP ? settings_.max_qp : settings_.min_qp) = value;
        return {};
      case Property::QualityVsSpeed:
        if (streaming) return std::unexpected(fail("not while streaming", kNotImplemented));
        settings_.quality = std::min(value, 100u);
        return {};
      case Property::ForceKeyFrame:
        // Only a flag: several requests before the next picture produce one whole picture.
        force_key_ = value != 0;
        return {};
    }
    return std::unexpected(fail("unknown property", kNotImplemented));
  }

  Result<void> set_output_type(const MediaType& type) override {
    if (type.subtype != activation_.output) return std::unexpected(fail("another output subtype", kInvalidArgument));
    // NV12 has one chroma pair for each 2 x 2 block of luma, and process_input() halves both
    // dimensions.
    if (type.width < 2 || type.height < 2 || type.width % 2 || type.height % 2)
      return std::unexpected(fail("the size must be even and at least 2 x 2", kInvalidArgument));
    // The open encoder must go before output_ changes, because process_input() takes its copy
    // sizes from output_. Finished output not yet taken is dropped with it.
    close();
    output_ = type;
    output_->sequence_header.clear();
    // A rate of 0 in the type keeps the one set earlier through MeanBitRate.
    if (type.avg_bitrate) settings_.mean_bitrate = type.avg_bitrate;
    return {};
  }

  Result<void> set_input_type(const MediaType& type) override {
    if (!output_) return std::unexpected(fail("the output type is not set", kTypeNotSet));
    if (type.subtype != Subtype::NV12) return std::unexpected(fail("only NV12 goes in", kInvalidArgument));
    if (type.width != output_->width || type.height != output_->height)
      return std::unexpected(fail("the input size differs from the output size", kInvalidArgument));
    close();
    return open();
  }

  Result<MediaType> current_output_type() const override {
    if (!output_) return std::unexpected(fail("the output type is not set", kTypeNotSet));
    MediaType type = *output_;
    // Without extradata the header stays empty; repeat-headers in open() puts the parameter sets
    // into the stream itself.
    if (context_ && context_->extradata_size > 0)
      type.sequence_header.assign(context_->extradata, context_->extradata + context_->extradata_size);
    return type;
  }

  Result<MediaType> output_available_type(uint32_t index) const override {
    if (index > 0 || !output_) return std::unexpected(fail("no more types", kFail));
    return current_output_type();
  }

  OutputStreamInfo output_stream_info() const override {
    const uint32_t pixels = output_ ? output_->width * output_->height : 0;
    // NV12 takes one and a half bytes per pixel: 1920 x 1080 gives 3,110,400. Before the output
    // type is set the size is 0.
    return {0x100, pixels * 3 / 2};
  }

  Result<void> process_message(Message message) override {
    switch (message) {
      case Message::CommandFlush:
        // Drops only finished access units; the encoder stays open and its picture count goes on.
        ready_.clear();
        return {};
      case Message::NotifyEndStreaming:
        // The output type and settings remain, so set_input_type() alone starts a new stream;
        // until then process_input() answers kTypeNotSet.
        close();
        return {};
      default:
        return {};
    }
  }

  Result<void> process_input(const InputSample& sample) override {
    if (!context_) return std::unexpected(fail("the input type is not set", kTypeNotSet));
    const uint32_t w = output_->width, h = output_->height;
    // h rows of luma and h / 2 rows of chroma, all of `stride` bytes: 1280 x 720 with stride 1280
    // needs 1,382,400. Widening the stride first keeps the product from wrapping at 32 bits.
    if (sample.stride < w || sample.length < size_t{sample.stride} * h * 3 / 2)
      return std::unexpected(fail("the picture is smaller than the type says", kInvalidArgument));
    // The encoder may still hold a reference to the previous picture's buffers. This call then
    // gives the frame new ones, so that the copies below do not overwrite a picture in use.
    if (int r = av_frame_make_writable(frame_); r < 0) return std::unexpected(fail(av_text(r)));
    const uint8_t* y = sample.data;
    const uint8_t* uv = sample.data + size_t{sample.stride} * h;
    libyuv::CopyPlane(y, sample.stride, frame_->data[0], frame_->linesize[0], w, h);
    if (frame_->format == AV_PIX_FMT_NV12) {
      libyuv::CopyPlane(uv, sample.stride, frame_->data[1], frame_->linesize[1], w, h / 2);
    } else {
      libyuv::SplitUVPlane(uv, sample.stride, frame_->data[1], frame_->linesize[1], frame_->data[2],
                           frame_->linesize[2], w / 2, h / 2);
    }
    // The encoder sees a steadily rising picture count instead of the caller's time, which may be
    // uneven; times_ links the two.
    frame_->pts = next_pts_++;
    // The exchange clears the request, so it affects one picture; otherwise the encoder picks the
    // type.
    frame_->pict_type = std::exchange(force_key_, false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    times_[frame_->pts] = sample.time;
    if (int r = avcodec_send_frame(context_, frame_); r < 0) return std::unexpected(fail(av_text(r)));
    // Emptying the encoder after each picture keeps it ready to accept the next one.
    return drain();
  }

  Result<OutputSample> process_output() override {
    if (ready_.empty()) return std::unexpected(fail("nothing finished", kNeedMoreInput));
    OutputSample out = std::move(ready_.front());
    ready_.pop_front();
    return out;
  }

 private:
  // Needs output_ set and no context open; set_input_type() sees to both.
  Result<void> open() {
    const AVCodec* codec = avcodec_find_encoder_by_name(activation_.backend.c_str());
    if (!codec) return std::unexpected(fail("libavcodec has no " + activation_.backend));
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return std::unexpected(fail("out of memory"));
    const bool h264 = activation_.output == Subtype::H264;
    context_->width = static_cast<int>(output_->width);
    context_->height = static_cast<int>(output_->height);
    const int fps = static_cast<int>(std::max(output_->frame_rate, 1u));
    // One tick is one picture, matching the count used as pts: at 30 per second, picture 60 stands
    // at 2 seconds.
    context_->time_base = {1, fps};
    context_->framerate = {fps, 1};
    // x265 takes planar chroma, so process_input() splits the UV plane for it; x264 takes NV12 as
    // it is.
    context_->pix_fmt = h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    context_->bit_rate = settings_.mean_bitrate;
    context_->rc_max_rate = settings_.mean_bitrate;
    context_->rc_buffer_size = static_cast<int>(std::min<uint64_t>(settings_.mean_bitrate, INT32_MAX));
    context_->max_b_frames = 0;
    context_->gop_size = settings_.gop ? static_cast<int>(std::min<uint32_t>(settings_.gop, INT32_MAX)) : 250;
    context_->keyint_min = 1;
    // hardware_concurrency() may answer 0 when the count is unknown, which becomes 1; 16 becomes
    // 4.
    context_->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    if (settings_.max_qp) context_->qmax = static_cast<int>(*settings_.max_qp);
    if (settings_.min_qp) context_->qmin = static_cast<int>(*settings_.min_qp);
    if (h264 && output_->profile) context_->profile = static_cast<int>(output_->profile);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", preset_for(settings_.quality), 0);
    if (settings_.low_latency) av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (h264) {
      // Parameter sets are repeated at key pictures, so a receiver that joins late can start at
      // one.
      av_dict_set(&options, "x264-params", "repeat-headers=1:aud=0", 0);
    } else {
      // Look-ahead, B pictures and parallel frames would each hold pictures back, so they are off
      // here whatever the low-latency setting.
      av_dict_set(&options, "x265-params", "repeat-headers=1:log-level=error:info=0:frame-threads=1:rc-lookahead=0:bframes=0", 0);
    }
    const int r = avcodec_open2(context_, codec, &options);
    // avcodec_open2 leaves entries it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    if (r < 0) {
      close();
      return std::unexpected(fail(activation_.backend + " did not open: " + av_text(r)));
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    // av_frame_get_buffer needs format and size beforehand. This one frame is reused for every
    // picture.
    frame_->format = context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    if (!packet_ || av_frame_get_buffer(frame_, 0) < 0) {
      close();
      return std::unexpected(fail("out of memory"));
    }
    return {};
  }

  // One picture may yield no packet or several, so this loops until the encoder asks for more
  // input, which counts as success.
  Result<void> drain() {
    for (;;) {
      const int r = avcodec_receive_packet(context_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(fail(av_text(r)));
      OutputSample out;
      out.data.assign(packet_->data, packet_->data + packet_->size);
      out.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      if (auto it = times_.find(packet_->pts); it != times_.end()) {
        out.time = it->second;
        // Without B pictures packets leave in pts order, so earlier entries will not be asked for
        // again. With 3, 4 and 5 stored, a packet for 4 leaves only 5.
        times_.erase(times_.begin(), std::next(it));
      }
      av_packet_unref(packet_);
      ready_.push_back(std::move(out));
    }
  }

  // Can be called repeatedly: the free functions null the pointers they are given. The count
  // restarts together with times_, whose keys come from it.
  void close() {
    if (context_) avcodec_free_context(&context_);
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
    times_.clear();
    ready_.clear();
    next_pts_ = 0;
  }

  Activation activation_;
  Settings settings_;
  std::optional<MediaType> output_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_pts_ = 0;
  bool force_key_ = false;
  std::map<int64_t, int64_t> times_;
  std::deque<OutputSample> ready_;
};

}  // namespace

std::string Error::text() const {
  char code_text[16];
  // The unsigned cast prints a negative code as eight hex digits, as in 0x80004005; with prefix
  // and terminator that is 11 of the 16 bytes.
  std::snprintf(code_text, sizeof code_text, "0x%08X", static_cast<uint32_t>(code));
  return message + " (" + code_text + ")";
}

Result<std::vector<Activation>> enumerate(uint32_t flags, Subtype output) {
  // Runs once, at the first enumeration, and sets libav's log level for the whole process.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  std::vector<Activation> found;
  // The hardware bit wins over the others: 0x5 lists nothing, while 0x41 lists the software
  // encoders.
  if (flags & kEnumHardware) return found;  // no hardware encoder is served here
  if (!(flags & kEnumSyncMft)) return found;
  for (const Backend& backend : kBackends) {
    // An encoder that this libavcodec was built without is left out silently.
    if (backend.output != output || !avcodec_find_encoder_by_name(backend.av_name)) continue;
    found.push_back({backend.friendly_name, backend.av_name, backend.output, false});
  }
  return found;
}

Result<std::unique_ptr<Transform>> Transform::activate(const Activation& activation) {
  // Makes an unknown backend fail here instead of at the input type, when open() looks it up
  // again.
  if (!avcodec_find_encoder_by_name(activation.backend.c_str()))
    return std::unexpected(fail("libavcodec has no " + activation.backend));
  return std::make_unique<LibavTransform>(activation);
}

}  // namespace zorv_platform::encoder_transform
