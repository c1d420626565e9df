/*
 * Declares namespaced wrappers for the driver functions from two tables, one for each library. A
 * table entry holds a name, a parameter list and the matching argument list; this header expands
 * the entries into declarations, and the source file expands the same entries into definitions
 * that look the name up and forward the call. Callers therefore use ordinary functions and learn
 * from the result code whether the driver is there. The handle functions serve code that needs the
 * library itself, with shared handles kept apart from handles the caller owns.
 */
#pragma once
// The NVIDIA driver libraries (CUDA driver API and NVDEC) loaded at run time: the program starts
// and runs where they are absent. Every driver function resolves on its first call and answers
// CUDA's "not found" (500) when its library or the function itself is missing, touching no output.
#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/dynlink_nvcuvid.h>

namespace zorv_nvidia {

// The code is the same for an absent library and for a library that lacks the function;
// load_nvidia_module returning null tells the first case from the second.
inline constexpr CUresult kCudaNotFound = static_cast<CUresult>(500);
// Both names go to dlopen without a folder, so the system's library search finds them.
// load_nvidia_module also compares its argument with this text, so pass the constants rather than
// a path.
inline constexpr const char* kCudaLibrary = "libcuda.so.1";
inline constexpr const char* kCuvidLibrary = "libnvcuvid.so.1";

// Loads both libraries on the first call (each once per process, never unloaded) and returns
// the handle of the one named, or null when it is absent.
void* load_nvidia_module(const char* name);
// A handle of its own (dlopen again), for holders that free theirs; null when absent.
void* open_nvidia_library(const char* name);
// Takes a handle from open_nvidia_library, once for each successful open; null is ignored. A
// handle from load_nvidia_module must not come here: dlopen counts references, and closing that
// one would give up the reference which the resolved function pointers depend on.
void close_nvidia_library(void* handle);

// The name must be the exact exported symbol, _v2 suffix included, because its text is what dlsym
// looks up. The parentheses around the parameters and arguments keep their commas inside one macro
// argument. Nothing checks a signature against the library, so a wrong parameter type compiles and
// then calls the driver through the wrong function type. To add a function, add one entry; its
// declaration and definition follow.
#define ZORV_NVIDIA_CUDA_FUNCTIONS(X)                                                              \
  X(cuCtxCreate_v2, (CUcontext * pctx, unsigned int flags, CUdevice dev), (pctx, flags, dev))     \
  X(cuCtxDestroy_v2, (CUcontext ctx), (ctx))                                                       \
  X(cuCtxGetCurrent, (CUcontext * pctx), (pctx))                                                   \
  X(cuCtxGetDevice, (CUdevice * device), (device))                                                 \
  X(cuCtxPopCurrent_v2, (CUcontext * pctx), (pctx))                                                \
  X(cuCtxPushCurrent_v2, (CUcontext ctx), (ctx))                                                   \
  X(cuCtxSetCurrent, (CUcontext ctx), (ctx))                                                       \
  X(cuDeviceGet, (CUdevice * device, int ordinal), (device, ordinal))                              \
  X(cuDeviceGetAttribute, (int* pi, CUdevice_attribute attrib, CUdevice dev), (pi, attrib, dev))   \
  X(cuDeviceGetCount, (int* count), (count))                                                       \
  X(cuDeviceGetName, (char* name, int len, CUdevice dev), (name, len, dev))                        \
  X(cuDriverGetVersion, (int* version), (version))                                                 \
  X(cuGetErrorName, (CUresult error, const char** pstr), (error, pstr))                            \
  X(cuInit, (unsigned int flags), (flags))                                                         \
  X(cuMemAllocHost_v2, (void** pp, size_t bytesize), (pp, bytesize))                               \
  X(cuMemAllocPitch_v2,                                                                            \
    (CUdeviceptr * dptr, size_t* pitch, size_t width, size_t height, unsigned int element),        \
    (dptr, pitch, width, height, element))                                                         \
  X(cuMemAlloc_v2, (CUdeviceptr * dptr, size_t bytesize), (dptr, bytesize))                        \
  X(cuMemFreeHost, (void* p), (p))                                                                 \
  X(cuMemFree_v2, (CUdeviceptr dptr), (dptr))                                                      \
  X(cuMemcpy2DAsync_v2, (const CUDA_MEMCPY2D* copy, CUstream stream), (copy, stream))              \
  X(cuStreamCreate, (CUstream * stream, unsigned int flags), (stream, flags))                      \
  X(cuStreamSynchronize, (CUstream stream), (stream))

// Kept apart from the CUDA table because these names are looked up in the other library; an entry
// in the wrong table is searched for in the wrong handle and answers kCudaNotFound.
#define ZORV_NVIDIA_CUVID_FUNCTIONS(X)                                                               \
  X(cuvidCreateDecoder, (CUvideodecoder * decoder, CUVIDDECODECREATEINFO * info), (decoder, info))  \
  X(cuvidCreateVideoParser, (CUvideoparser * parser, CUVIDPARSERPARAMS * params), (parser, params)) \
  X(cuvidCtxLockCreate, (CUvideoctxlock * lock, CUcontext ctx), (lock, ctx))                         \
  X(cuvidCtxLockDestroy, (CUvideoctxlock lock), (lock))                                              \
  X(cuvidDecodePicture, (CUvideodecoder decoder, CUVIDPICPARAMS * params), (decoder, params))        \
  X(cuvidDestroyDecoder, (CUvideodecoder decoder), (decoder))                                        \
  X(cuvidDestroyVideoParser, (CUvideoparser parser), (parser))                                       \
  X(cuvidGetDecodeStatus, (CUvideodecoder decoder, int index, CUVIDGETDECODESTATUS * status),        \
    (decoder, index, status))                                                                        \
  X(cuvidGetDecoderCaps, (CUVIDDECODECAPS * caps), (caps))                                           \
  X(cuvidMapVideoFrame64,                                                                            \
    (CUvideodecoder decoder, int index, unsigned long long* ptr, unsigned int* pitch,                \
     CUVIDPROCPARAMS* params),                                                                       \
    (decoder, index, ptr, pitch, params))                                                            \
  X(cuvidParseVideoData, (CUvideoparser parser, CUVIDSOURCEDATAPACKET * packet), (parser, packet))  \
  X(cuvidReconfigureDecoder, (CUvideodecoder decoder, CUVIDRECONFIGUREDECODERINFO * info),           \
    (decoder, info))                                                                                 \
  X(cuvidUnmapVideoFrame64, (CUvideodecoder decoder, unsigned long long ptr), (decoder, ptr))

// The argument list is not used here. The entry for cuInit, for example, becomes "CUresult
// cuInit(unsigned int flags);". Being inside the namespace, the wrappers do not clash with the
// driver's own C symbols.
#define ZORV_NVIDIA_DECLARE(name, params, args) CUresult name params;
ZORV_NVIDIA_CUDA_FUNCTIONS(ZORV_NVIDIA_DECLARE)
ZORV_NVIDIA_CUVID_FUNCTIONS(ZORV_NVIDIA_DECLARE)
#undef ZORV_NVIDIA_DECLARE

// The usual names stand for the _v2 versions.
inline CUresult cuCtxCreate(CUcontext* pctx, unsigned int flags, CUdevice dev) { return cuCtxCreate_v2(pctx, flags, dev); }
// These short names only forward, so kCudaNotFound reaches the caller unchanged. The memory
// functions have no short form and are called with their suffix.
inline CUresult cuCtxDestroy(CUcontext ctx) { return cuCtxDestroy_v2(ctx); }
inline CUresult cuCtxPopCurrent(CUcontext* pctx) { return cuCtxPopCurrent_v2(pctx); }
inline CUresult cuCtxPushCurrent(CUcontext ctx) { return cuCtxPushCurrent_v2(ctx); }

}  // namespace zorv_nvidia
