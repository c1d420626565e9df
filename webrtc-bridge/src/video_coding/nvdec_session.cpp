/*
 * Turns a compressed stream into NV12 pictures in host memory. Each packet goes to NVDEC's parser,
 * which calls back into the session before the parse call returns: a sequence header makes or
 * keeps the hardware decoder, a coded picture is submitted to it, and a picture due for display is
 * copied into the ready_ queue. The callbacks can only return a number to the parser, so they
 * leave their reason in error_, which decode() reads once parsing is over. Work on the decoder
 * runs with the session's CUDA context pushed, and the caller's context is restored afterwards.
 */
#include "video_coding/nvdec_session.h"

#include <algorithm>
#include <cstring>

namespace livekit_ffi {

using namespace zorv_nvidia;

// A constructor cannot return the failure, so it leaves parser_ null and the text in error_, and
// decode() hands that text back.
NvdecSession::NvdecSession(CUcontext context, cudaVideoCodec codec) : context_(context), codec_(codec) {
  CUVIDPARSERPARAMS params{};
  params.CodecType = codec;
  // Only a starting value: the surface count returned by the sequence callback replaces it.
  params.ulMaxNumDecodeSurfaces = 1;
  params.ulClockRate = 1000;
  params.ulMaxDisplayDelay = 0;  // low latency: a picture comes out with the packet that completes it
  // The parser keeps this address for its callbacks, so the session must stay where it was built.
  params.pUserData = this;
  params.pfnSequenceCallback = &NvdecSession::on_sequence;
  params.pfnDecodePicture = &NvdecSession::on_decode;
  params.pfnDisplayPicture = &NvdecSession::on_display;
  if (const auto r = cuvidCreateVideoParser(&parser_, &params); r != CUDA_SUCCESS) {
    parser_ = nullptr;
    error_ = "cuvidCreateVideoParser failed with " + std::to_string(static_cast<int>(r));
  }
}

NvdecSession::~NvdecSession() {
  // The parser goes first, because its callbacks use the decoder.
  if (parser_) cuvidDestroyVideoParser(parser_);
  destroy_decoder();
}

void NvdecSession::destroy_decoder() {
  if (!decoder_) return;
  cuCtxPushCurrent(context_);
  cuvidDestroyDecoder(decoder_);
  CUcontext popped = nullptr;
  cuCtxPopCurrent(&popped);
  // The null handle makes a second call harmless and lets on_decode() and fetch() see that there
  // is no decoder.
  decoder_ = nullptr;
}

// Only sets a flag; the old decoder works on until a sequence header arrives. Waiting pictures are
// dropped here, so take them with next_picture() first.
void NvdecSession::reconfigure() {
  reconfigure_ = true;
  ready_.clear();
}

std::expected<int, std::string> NvdecSession::decode(const uint8_t* data, size_t size, unsigned flags,
                                                     int64_t timestamp) {
  if (!parser_) return std::unexpected(error_.empty() ? std::string("no NVDEC parser") : error_);
  // Cleared after the parser check, so the constructor's text survives for later calls.
  error_.clear();
  CUVIDSOURCEDATAPACKET packet{};
  packet.flags = flags;
  packet.payload = data;
  packet.payload_size = static_cast<unsigned long>(size);
  packet.timestamp = timestamp;
  const auto r = cuvidParseVideoData(parser_, &packet);
  if (r != CUDA_SUCCESS) return std::unexpected("cuvidParseVideoData failed with " + std::to_string(static_cast<int>(r)));
  // The parse call can succeed although a callback failed, so the callbacks' text is checked
  // separately.
  if (!error_.empty()) return std::unexpected(error_);
  return static_cast<int>(ready_.size());
}

std::optional<NvdecPicture> NvdecSession::next_picture() {
  if (ready_.empty()) return std::nullopt;
  auto picture = std::move(ready_.front());
  ready_.pop_front();
  return picture;
}

int CUDAAPI NvdecSession::on_sequence(void* self, CUVIDEOFORMAT* format) {
  return static_cast<NvdecSession*>(self)->sequence(*format);
}

// Runs inside decode() for a sequence header. Returning 0 tells the parser of failure; a larger
// number is the count of decode surfaces it may use.
int NvdecSession::sequence(const CUVIDEOFORMAT& format) {
  // The display area leaves out coding padding: 1080 visible rows are coded as 1088, and bottom
  // 1080 minus top 0 gives 1080.
  const int width = format.display_area.right - format.display_area.left;
  const int height = format.display_area.bottom - format.display_area.top;
  // At least 1, since 0 would be read as failure.
  const int surfaces = std::max<int>(format.min_num_decode_surfaces, 1);
  // Taken before the early return below, so a change of colour description counts even when the
  // decoder is kept.
  signal_ = {format.video_signal_description.color_primaries, format.video_signal_description.transfer_characteristics,
             format.video_signal_description.matrix_coefficients,
             format.video_signal_description.video_full_range_flag != 0};
  if (format.chroma_format != cudaVideoChromaFormat_420 || format.bit_depth_luma_minus8 != 0) {
    error_ = "only 8-bit 4:2:0 streams are decoded";
    return 0;
  }
  if (width <= 0 || height <= 0 || width > kMaxWidth || height > kMaxHeight ||
      format.coded_width > static_cast<unsigned>(kMaxWidth) || format.coded_height > static_cast<unsigned>(kMaxHeight)) {
    error_ = "picture size " + std::to_string(width) + "x" + std::to_string(height) + " is out of range";
    return 0;
  }
  // A repeated header of the same visible size keeps the decoder and its reference pictures,
  // unless reconfigure() was called.
  if (decoder_ && !reconfigure_ && width == width_ && height == height_) return surfaces;
  destroy_decoder();
  reconfigure_ = false;

  CUVIDDECODECREATEINFO info{};
  info.CodecType = format.codec;
  info.ChromaFormat = format.chroma_format;
  info.OutputFormat = cudaVideoSurfaceFormat_NV12;
  info.bitDepthMinus8 = format.bit_depth_luma_minus8;
  info.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
  info.ulCreationFlags = cudaVideoCreate_PreferCUVID;
  info.ulNumDecodeSurfaces = static_cast<unsigned long>(surfaces);
  info.ulNumOutputSurfaces = 2;
  // Decoding uses the coded size, while the target size equals the display area, so the output is
  // cropped but not scaled.
  info.ulWidth = format.coded_width;
  info.ulHeight = format.coded_height;
  info.ulMaxWidth = kMaxWidth;
  info.ulMaxHeight = kMaxHeight;
  info.display_area.left = static_cast<short>(format.display_area.left);
  info.display_area.top = static_cast<short>(format.display_area.top);
  info.display_area.right = static_cast<short>(format.display_area.right);
  info.display_area.bottom = static_cast<short>(format.display_area.bottom);
  info.ulTargetWidth = static_cast<unsigned long>(width);
  info.ulTargetHeight = static_cast<unsigned long>(height);
  cuCtxPushCurrent(context_);
  const auto r = cuvidCreateDecoder(&decoder_, &info);
  CUcontext popped = nullptr;
  cuCtxPopCurrent(&popped);
  if (r != CUDA_SUCCESS) {
    decoder_ = nullptr;
    error_ = "cuvidCreateDecoder failed with " + std::to_string(static_cast<int>(r));
    return 0;
  }
  // Stored only once the decoder exists, so these sizes describe one that was really made.
  width_ = width;
  height_ = height;
  surface_height_ = height;
  return surfaces;
}

int CUDAAPI NvdecSession::on_decode(void* self, CUVIDPICPARAMS* params) {
  auto* session = static_cast<NvdecSession*>(self);
  if (!session->decoder_) {
    session->error_ = "a picture came before its sequence header";
    return 0;
  }
  const auto r = cuvidDecodePicture(session->decoder_, params);
  if (r != CUDA_SUCCESS) {
    session->error_ = "cuvidDecodePicture failed with " + std::to_string(static_cast<int>(r));
    return 0;
  }
  return 1;
}

int CUDAAPI NvdecSession::on_display(void* self, CUVIDPARSERDISPINFO* info) {
  return static_cast<NvdecSession*>(self)->fetch(*info) ? 1 : 0;
}

// Maps one decoded surface, copies it row by row without the pitch padding, and queues it only if
// both planes arrived.
bool NvdecSession::fetch(const CUVIDPARSERDISPINFO& info) {
  if (!decoder_) return false;
  CUVIDPROCPARAMS proc{};
  proc.progressive_frame = info.progressive_frame;
  proc.top_field_first = info.top_field_first;
  // A negative repeat_first_field marks a lone field without its partner.
  proc.unpaired_field = info.repeat_first_field < 0;
  unsigned long long device = 0;
  unsigned int pitch = 0;
  cuCtxPushCurrent(context_);
  auto r = cuvidMapVideoFrame64(decoder_, info.picture_index, &device, &pitch, &proc);
  bool copied = false;
  NvdecPicture picture;
  if (r == CUDA_SUCCESS && device) {
    const int w = width();
    // Chroma has half the rows, rounded up: 1920x1080 takes 1920 * (1080 + 540) = 3110400 bytes,
    // and a height of 5 takes 5 + 3 rows.
    picture.nv12.resize(static_cast<size_t>(w) * (height_ + (height_ + 1) / 2));
    picture.timestamp = info.timestamp;
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = device;
    copy.srcPitch = pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_HOST;
    copy.dstHost = picture.nv12.data();
    copy.dstPitch = static_cast<size_t>(w);
    copy.WidthInBytes = static_cast<size_t>(std::min<int>(w, static_cast<int>(pitch)));
    copy.Height = static_cast<size_t>(height_);
    bool ok = cuMemcpy2DAsync_v2(&copy, nullptr) == CUDA_SUCCESS;
    // On the device, chroma starts after the luma rows rounded up to even, 1081 becoming 1082; in
    // the host copy it follows the last luma row directly.
    copy.srcDevice = device + static_cast<unsigned long long>(pitch) * ((surface_height_ + 1) & ~1);
    copy.dstHost = picture.nv12.data() + static_cast<size_t>(w) * height_;
    copy.Height = static_cast<size_t>((height_ + 1) / 2);
    ok = ok && cuMemcpy2DAsync_v2(&copy, nullptr) == CUDA_SUCCESS;
    // The copies are only queued, so they must finish before the surface is unmapped and the
    // picture handed on.
    ok = ok && cuStreamSynchronize(nullptr) == CUDA_SUCCESS;
    copied = ok;
    // Unmapped even when a copy failed, because the decoder has just two output surfaces.
    cuvidUnmapVideoFrame64(decoder_, device);
  }
  CUcontext popped = nullptr;
  cuCtxPopCurrent(&popped);
  if (!copied) {
    error_ = r != CUDA_SUCCESS ? "cuvidMapVideoFrame64 failed with " + std::to_string(static_cast<int>(r))
                               : std::string("the decoded picture could not be copied");
    return false;
  }
  ready_.push_back(std::move(picture));
  return true;
}

}  // namespace livekit_ffi
