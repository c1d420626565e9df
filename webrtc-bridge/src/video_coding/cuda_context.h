#pragma once
// The one CUDA context shared by every NVIDIA decoder of the process, held by the NVIDIA decoder
// factories by reference count, and the test that decides whether NVIDIA decoding is offered.
#include <zorv_platform/nvidia_runtime.h>

#include <mutex>

namespace livekit_ffi {

class CudaContext {
 public:
  static CudaContext& instance();

  // True when the caller now holds one reference to a live context.
  bool Initialize();
  void Release();
  // The shared context, made current on the calling thread.
  CUcontext GetContext();
  bool is_cuda_available();
  int refs();

 private:
  CudaContext() = default;
  bool load_nvcuda_for_context();
  bool check_cuda_driver();

  std::mutex mutex_;
  CUdevice device_ = 0;
  CUcontext context_ = nullptr;
  int refs_ = 0;
  void* nvcuda_ = nullptr;
};

bool probe_nvcuvid();
void log_nvdec_disabled_once();
// LK_DISABLE_NVDEC unset, a CUDA driver of 11.0 or later with a device, and NVDEC present.
bool nvidia_decoding_supported();

}  // namespace livekit_ffi
