/* A stand-in for the NVDEC library in tests. Its parser reads a command from each packet's first
 * byte: 'S' w h = a sequence header of (w*16)x(h*16) and one picture, 'P' = one picture, 'N' = no
 * picture yet, 'E' = a parse error, 'M' = a picture that cannot be mapped. Pictures are NV12 with
 * luma 0x50 and chroma 0x80. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/dynlink_nvcuvid.h>

/* A copy, so the caller's struct need not outlive the create call; its address also serves as the
   parser handle. */
static CUVIDPARSERPARAMS parser_params;
static int parser_made;
static unsigned last_flags;
static int decoders_created;
static int width = 64, height = 48;
static unsigned char* surface;
/* Set anew by each packet that has a payload, so an 'M' affects mapping only until the next one. */
static int fail_map;

unsigned fake_nvdec_last_flags(void) { return last_flags; }
int fake_nvdec_decoders_created(void) { return decoders_created; }

/* Leaves caps untouched, so a null pointer is accepted. */
int cuvidGetDecoderCaps(void* caps) { (void)caps; return 0; }

CUresult cuvidCreateVideoParser(CUvideoparser* parser, CUVIDPARSERPARAMS* params) {
  parser_params = *params;
  parser_made = 1;
  *parser = (CUvideoparser)&parser_params;
  return CUDA_SUCCESS;
}
CUresult cuvidDestroyVideoParser(CUvideoparser parser) { (void)parser; return CUDA_SUCCESS; }

CUresult cuvidCreateDecoder(CUvideodecoder* decoder, CUVIDDECODECREATEINFO* info) {
  /* The count also makes the handles distinct and non-null: the first is 0x1001, the second
     0x1002. */
  ++decoders_created;
  width = (int)info->ulTargetWidth;
  height = (int)info->ulTargetHeight;
  *decoder = (CUvideodecoder)(uintptr_t)(0x1000 + decoders_created);
  return CUDA_SUCCESS;
}
CUresult cuvidDestroyDecoder(CUvideodecoder decoder) { (void)decoder; return CUDA_SUCCESS; }
CUresult cuvidDecodePicture(CUvideodecoder decoder, CUVIDPICPARAMS* params) { (void)decoder; (void)params; return CUDA_SUCCESS; }

CUresult cuvidMapVideoFrame64(CUvideodecoder decoder, int index, unsigned long long* ptr, unsigned int* pitch,
                              CUVIDPROCPARAMS* params) {
  (void)decoder; (void)index; (void)params;
  if (fail_map) return (CUresult)700;
  /* The pitch is the width rounded up to a multiple of 64: 64 stays 64, and 100 becomes 128. */
  const int p = (width + 63) / 64 * 64;
  /* The previous picture is freed here and not on unmap, so a mapped pointer holds until the next
     successful map. */
  free(surface);
  /* The two spare rows cover an odd height, where chroma starts on the next even row: 49 rows of
     luma put chroma at row 50 for 25 rows, 75 in all, within the 76 allocated. */
  surface = malloc((size_t)p * (size_t)(height + (height + 1) / 2 + 2));
  memset(surface, 0x50, (size_t)p * (size_t)height);
  memset(surface + (size_t)p * (size_t)((height + 1) & ~1), 0x80, (size_t)p * (size_t)((height + 1) / 2));
  *ptr = (unsigned long long)(uintptr_t)surface;
  *pitch = (unsigned int)p;
  return CUDA_SUCCESS;
}
CUresult cuvidUnmapVideoFrame64(CUvideodecoder decoder, unsigned long long ptr) { (void)decoder; (void)ptr; return CUDA_SUCCESS; }

CUresult cuvidParseVideoData(CUvideoparser parser, CUVIDSOURCEDATAPACKET* packet) {
  (void)parser;
  /* Recorded before the early return, so the flags of an empty packet can be read back too. */
  last_flags = (unsigned)packet->flags;
  if (!parser_made || packet->payload_size == 0) return CUDA_SUCCESS;
  const unsigned char* d = packet->payload;
  fail_map = d[0] == 'M';
  if (d[0] == 'E') return (CUresult)1;
  if (d[0] == 'N') return CUDA_SUCCESS;
  /* An 'S' with fewer than three bytes skips the header and still yields a picture. */
  if (d[0] == 'S' && packet->payload_size >= 3) {
    CUVIDEOFORMAT format;
    memset(&format, 0, sizeof format);
    format.codec = parser_params.CodecType;
    /* The bytes 4 and 3 give 64x48. */
    format.coded_width = d[1] * 16u;
    format.coded_height = d[2] * 16u;
    format.display_area.right = (int)format.coded_width;
    format.display_area.bottom = (int)format.coded_height;
    format.chroma_format = cudaVideoChromaFormat_420;
    format.min_num_decode_surfaces = 4;
    format.video_signal_description.color_primaries = 1;
    format.video_signal_description.transfer_characteristics = 1;
    format.video_signal_description.matrix_coefficients = 1;
    format.video_signal_description.video_full_range_flag = 1;
    /* A zero from a callback stops the packet here without an error, and no picture follows. */
    if (parser_params.pfnSequenceCallback(parser_params.pUserData, &format) == 0) return CUDA_SUCCESS;
  }
  CUVIDPICPARAMS pic;
  memset(&pic, 0, sizeof pic);
  if (parser_params.pfnDecodePicture(parser_params.pUserData, &pic) == 0) return CUDA_SUCCESS;
  CUVIDPARSERDISPINFO display;
  memset(&display, 0, sizeof display);
  display.progressive_frame = 1;
  /* The packet's timestamp passes straight to the display callback, since each picture is shown at
     once and never reordered. */
  display.timestamp = packet->timestamp;
  parser_params.pfnDisplayPicture(parser_params.pUserData, &display);
  return CUDA_SUCCESS;
}
