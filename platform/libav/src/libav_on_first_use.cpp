// The libavcodec and libavutil functions that the program and tg_owt call, each passing the call
// on to the library, which is loaded at the first of them. Declared by the libraries' own
// headers, so that a signature that differs from theirs does not build.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

// The major version the headers describe: another one has another binary interface. Loading
// libavcodec loads the libavutil it was built with.
constexpr const char* kLibrary = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);

void* library() {
  static std::once_flag once;
  static void* handle = nullptr;
  std::call_once(once, [] {
    handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) std::fprintf(stderr, "zorv: %s could not be loaded (%s): no H.264 or H.265 coding\n", kLibrary, ::dlerror());
  });
  return handle;
}

// The library's own function of `name`, looked up once; null when the library is missing.
template <typename Fn>
Fn* resolve(Fn*& slot, std::once_flag& once, const char* name) {
  std::call_once(once, [&] {
    if (void* h = library()) slot = reinterpret_cast<Fn*>(::dlsym(h, name));
  });
  return slot;
}

}  // namespace

// One function passed on: `fallback` is what it answers when the library is missing.
#define ZORV_PASS_ON(ret, name, params, args, fallback)                        \
  extern "C" ret name params {                                                  \
    static decltype(&::name) real = nullptr;                                    \
    static std::once_flag once;                                                 \
    if (auto* fn = resolve(real, once, #name)) return fn args;                  \
    return fallback;                                                            \
  }

// clang-format off
ZORV_PASS_ON(AVBufferRef*, av_buffer_create,
             (uint8_t* data, size_t size, void (*free)(void*, uint8_t*), void* opaque, int flags),
             (data, size, free, opaque, flags), nullptr)
ZORV_PASS_ON(void*, av_buffer_get_opaque, (const AVBufferRef* buf), (buf), nullptr)
ZORV_PASS_ON(void, av_dict_free, (AVDictionary** m), (m), void())
ZORV_PASS_ON(int, av_dict_set, (AVDictionary** pm, const char* key, const char* value, int flags),
             (pm, key, value, flags), AVERROR(ENOSYS))
ZORV_PASS_ON(AVFrame*, av_frame_alloc, (void), (), nullptr)
ZORV_PASS_ON(void, av_frame_free, (AVFrame** frame), (frame), void())
ZORV_PASS_ON(int, av_frame_get_buffer, (AVFrame* frame, int align), (frame, align), AVERROR(ENOSYS))
ZORV_PASS_ON(int, av_frame_make_writable, (AVFrame* frame), (frame), AVERROR(ENOSYS))
ZORV_PASS_ON(void, av_frame_unref, (AVFrame* frame), (frame), void())
ZORV_PASS_ON(int, av_image_check_size, (unsigned int w, unsigned int h, int log_offset, void* log_ctx),
             (w, h, log_offset, log_ctx), AVERROR(ENOSYS))
ZORV_PASS_ON(void, av_log_set_level, (int level), (level), void())
ZORV_PASS_ON(int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size),
             (std::snprintf(errbuf, errbuf_size, "%s is missing", kLibrary), -1))
ZORV_PASS_ON(AVPacket*, av_packet_alloc, (void), (), nullptr)
ZORV_PASS_ON(int, av_new_packet, (AVPacket* pkt, int size), (pkt, size), AVERROR(ENOSYS))
ZORV_PASS_ON(void, av_packet_free, (AVPacket** pkt), (pkt), void())
ZORV_PASS_ON(void, av_packet_unref, (AVPacket* pkt), (pkt), void())
ZORV_PASS_ON(void, avcodec_align_dimensions, (AVCodecContext* s, int* width, int* height), (s, width, height), void())
ZORV_PASS_ON(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
ZORV_PASS_ON(const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id), nullptr)
ZORV_PASS_ON(const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name), nullptr)
ZORV_PASS_ON(void, avcodec_free_context, (AVCodecContext** avctx), (avctx), void())
ZORV_PASS_ON(int, avcodec_open2, (AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options),
             (avctx, codec, options), AVERROR(ENOSYS))
ZORV_PASS_ON(int, avcodec_receive_frame, (AVCodecContext* avctx, AVFrame* frame), (avctx, frame), AVERROR(ENOSYS))
ZORV_PASS_ON(int, avcodec_receive_packet, (AVCodecContext* avctx, AVPacket* avpkt), (avctx, avpkt), AVERROR(ENOSYS))
ZORV_PASS_ON(int, avcodec_send_frame, (AVCodecContext* avctx, const AVFrame* frame), (avctx, frame), AVERROR(ENOSYS))
ZORV_PASS_ON(int, avcodec_send_packet, (AVCodecContext* avctx, const AVPacket* avpkt), (avctx, avpkt), AVERROR(ENOSYS))
// clang-format on
