/*
 * Loads the two driver libraries once and gives each wrapper a cached function pointer. A
 * wrapper's first call goes through resolve, which loads both libraries and looks up the symbol;
 * later calls reuse the slot. Failures are cached as well.
 */
#include "zorv_platform/nvidia_runtime.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace zorv_nvidia {
namespace {

// A failed dlopen uses up the flag too: handle stays null and the load is not tried again in this
// process.
struct Module {
  std::once_flag once;
  void* handle = nullptr;
};

Module& cuda_module() {
  static Module m;
  return m;
}

Module& cuvid_module() {
  static Module m;
  return m;
}

void* load(Module& m, const char* name) {
  std::call_once(m.once, [&] { m.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL); });
  return m.handle;
}

void load_both() {
  load(cuda_module(), kCudaLibrary);
  load(cuvid_module(), kCuvidLibrary);
}

template <class Fn>
Fn* resolve(std::once_flag& once, Fn*& slot, Module& (*module)(), const char* name) {
  std::call_once(once, [&] {
    load_both();
    // With no library or no symbol the slot stays null, which the wrapper turns into
    // kCudaNotFound.
    if (void* h = module().handle) slot = reinterpret_cast<Fn*>(dlsym(h, name));
  });
  return slot;
}

}  // namespace

void* load_nvidia_module(const char* name) {
  load_both();
  if (name && std::strcmp(name, kCudaLibrary) == 0) return cuda_module().handle;
  // Any name other than kCudaLibrary, null included, gets this handle.
  return cuvid_module().handle;
}

void* open_nvidia_library(const char* name) { return name ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr; }

void close_nvidia_library(void* handle) {
  if (handle) dlclose(handle);
}

// Each wrapper has its own flag and slot, so one missing function does not affect the others.
#define ZORV_NVIDIA_DEFINE(module, name, params, args)                              \
  CUresult name params {                                                            \
    using Fn = CUresult params;                                                     \
    static std::once_flag once;                                                     \
    static Fn* fn = nullptr;                                                        \
    if (Fn* f = resolve<Fn>(once, fn, module, #name)) return f args;                \
    return kCudaNotFound;                                                           \
  }
#define ZORV_NVIDIA_DEFINE_CUDA(name, params, args) ZORV_NVIDIA_DEFINE(cuda_module, name, params, args)
#define ZORV_NVIDIA_DEFINE_CUVID(name, params, args) ZORV_NVIDIA_DEFINE(cuvid_module, name, params, args)
ZORV_NVIDIA_CUDA_FUNCTIONS(ZORV_NVIDIA_DEFINE_CUDA)
ZORV_NVIDIA_CUVID_FUNCTIONS(ZORV_NVIDIA_DEFINE_CUVID)

}  // namespace zorv_nvidia
