/*
 * Keeps one CUDA context on device 0 alive while anybody holds a reference, and decides whether
 * NVIDIA decoding is offered. The first Initialize() loads the CUDA library, checks the driver and
 * creates the context; later calls only raise the count, and the last Release() destroys the
 * context and then closes the library. One mutex guards context, count and library handle
 * together. The support test shares the loading and driver checks but creates no context and takes
 * no reference.
 */
#include "video_coding/cuda_context.h"

#include <rtc_base/logging.h>

#include <cstdio>
#include <cstdlib>

namespace livekit_ffi {
namespace {

// CUDA encodes a version as 1000 * major + 10 * minor, so 11.0 is 11000, while 10.2 reports 10020
// and is turned down.
constexpr int kRequiredDriverVersion = 11000;

const char* error_name(CUresult result) {
  const char* name = nullptr;
  zorv_nvidia::cuGetErrorName(result, &name);
  return name ? name : "(null)";
}

}  // namespace

CudaContext& CudaContext::instance() {
  static CudaContext context;
  return context;
}

int CudaContext::refs() {
  std::lock_guard lock(mutex_);
  return refs_;
}

// The caller holds mutex_. The handle stays in nvcuda_ even when a later step fails, so a new
// attempt does not open the library again.
bool CudaContext::load_nvcuda_for_context() {
  if (nvcuda_) return true;
  nvcuda_ = zorv_nvidia::open_nvidia_library(zorv_nvidia::kCudaLibrary);
  if (!nvcuda_) {
    RTC_LOG(LS_INFO) << zorv_nvidia::kCudaLibrary << " is not found.";
    return false;
  }
  return true;
}

// The version can be asked for before cuInit(), but counting devices needs cuInit() to have
// succeeded.
bool CudaContext::check_cuda_driver() {
  int version = 0;
  if (const auto r = zorv_nvidia::cuDriverGetVersion(&version); r != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "CudaContext error " << error_name(r);
    return false;
  }
  if (version < kRequiredDriverVersion) {
    RTC_LOG(LS_ERROR) << "CUDA driver version is not higher than the required version. " << version;
    return false;
  }
  if (zorv_nvidia::cuInit(0) != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "Failed to initialize CUDA.";
    return false;
  }
  int count = 0;
  if (zorv_nvidia::cuDeviceGetCount(&count) != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "Failed to get CUDA device count.";
    return false;
  }
  if (count == 0) {
    RTC_LOG(LS_ERROR) << "No CUDA devices found.";
    return false;
  }
  return true;
}

// A false result takes no reference and must not be paired with Release(), which could then give
// up somebody else's. The members for context and count are written only after the last step has
// succeeded, so a failed attempt can be repeated.
bool CudaContext::Initialize() {
  std::lock_guard lock(mutex_);
  if (context_) {
    ++refs_;
    RTC_LOG(LS_INFO) << "CUDA context already initialized; reusing existing context (refs=" << refs_ << ").";
    return true;
  }
  if (!load_nvcuda_for_context()) {
    RTC_LOG(LS_ERROR) << "Failed to load CUDA modules. maybe the NVIDIA driver is not installed?";
    return false;
  }
  if (!check_cuda_driver()) return false;
  CUdevice device = 0;
  if (const auto r = zorv_nvidia::cuDeviceGet(&device, 0); r != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "CudaContext error " << error_name(r);
    return false;
  }
  char name[80] = {};
  if (const auto r = zorv_nvidia::cuDeviceGetName(name, sizeof name, device); r != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "CudaContext error " << error_name(r);
    return false;
  }
  name[sizeof name - 1] = '\0';
  RTC_LOG(LS_INFO) << "CUDA device name: " << name;
  CUcontext context = nullptr;
  if (const auto r = zorv_nvidia::cuCtxCreate(&context, 0, device); r != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "CudaContext error " << error_name(r);
    return false;
  }
  if (!context) {
    RTC_LOG(LS_ERROR) << "Failed to create CUDA context.";
    return false;
  }
  device_ = device;
  context_ = context;
  refs_ = 1;
  RTC_LOG(LS_INFO) << "CUDA context initialized (refs=1).";
  return true;
}

// With two holders the first call goes from 2 to 1 and leaves the context alone; the second
// reaches 0 and destroys it. A call at 0 does nothing.
void CudaContext::Release() {
  std::lock_guard lock(mutex_);
  if (refs_ == 0) return;
  if (--refs_ > 0) {
    RTC_LOG(LS_INFO) << "CUDA context released (refs=" << refs_ << ").";
    return;
  }
  if (context_) {
    const auto r = zorv_nvidia::cuCtxDestroy(context_);
    // Forgotten even when destruction failed, because Initialize() takes a non-null context_ for a
    // live one.
    context_ = nullptr;
    if (r != CUDA_SUCCESS) {
      const char* name = nullptr;
      if (zorv_nvidia::cuGetErrorName(r, &name) != CUDA_SUCCESS || !name) name = "unknown";
      RTC_LOG(LS_ERROR) << "Failed to destroy CUDA context: " << name << " (code=" << static_cast<int>(r)
                        << "); cleanup is indeterminate and CUDA resources may have leaked. A later Initialize() "
                           "will create a new context (refs=0).";
    } else {
      RTC_LOG(LS_INFO) << "CUDA context destroyed successfully (refs=0).";
    }
  }
  zorv_nvidia::close_nvidia_library(nvcuda_);
  nvcuda_ = nullptr;
}

// CUDA tracks the current context per thread, so a thread calls this before its own CUDA work. It
// takes no reference and returns null while no context is live.
CUcontext CudaContext::GetContext() {
  std::lock_guard lock(mutex_);
  CUcontext current = nullptr;
  // A driver that cannot tell or switch leaves the shared handle as the answer: callers check it.
  if (zorv_nvidia::cuCtxGetCurrent(&current) == CUDA_SUCCESS && current == context_) return context_;
  if (context_) zorv_nvidia::cuCtxSetCurrent(context_);
  return context_;
}

bool CudaContext::is_cuda_available() {
  std::lock_guard lock(mutex_);
  return load_nvcuda_for_context() && check_cuda_driver();
}

bool probe_nvcuvid() {
  if (zorv_nvidia::open_nvidia_library(zorv_nvidia::kCuvidLibrary)) return true;
  RTC_LOG(LS_WARNING) << "NVDEC runtime library (" << zorv_nvidia::kCuvidLibrary
                      << ") not found, hardware decoding unavailable.";
  return false;
}

void log_nvdec_disabled_once() {
  static std::once_flag once;
  std::call_once(once, [] { RTC_LOG(LS_INFO) << "NVIDIA NVDEC disabled because " << "LK_DISABLE_NVDEC" << " is set."; });
}

bool nvidia_decoding_supported() {
  // Only the presence of the variable counts: a value of "0" disables decoding too. It is tested
  // before any library is opened.
  if (std::getenv("LK_DISABLE_NVDEC")) {
    log_nvdec_disabled_once();
    return false;
  }
  if (!CudaContext::instance().is_cuda_available()) {
    RTC_LOG(LS_WARNING) << "Cuda Context is not available.";
    return false;
  }
  if (!probe_nvcuvid()) return false;
  std::fputs("Nvidia Decoder is supported.\n", stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace livekit_ffi
