/* A stand-in for the CUDA driver library in tests: a subset of its functions, answers steered by
 * environment variables. cuMemAllocHost_v2 is left out on purpose. */
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

/* Read at each call, so a test can change the variable between calls. Text that is not a number
   counts as 0. */
static int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v ? atoi(v) : fallback;
}

/* One slot for the whole process, whereas real CUDA keeps a current context for each thread. */
static void* current = 0;

int cuDriverGetVersion(int* version) {
  /* Being set is enough, whatever the value. 999 is the one code that cuGetErrorName has a name
     for. */
  if (getenv("FAKE_CUDA_VERSION_FAILS")) return 999;
  *version = env_int("FAKE_CUDA_DRIVER_VERSION", 12020);
  return 0;
}
int cuGetErrorName(int error, const char** name) {
  *name = error == 999 ? "CUDA_ERROR_FAKE" : 0;
  return 0;
}
int cuInit(unsigned flags) { (void)flags; return 0; }
int cuDeviceGetCount(int* count) { *count = env_int("FAKE_CUDA_DEVICES", 1); return 0; }
int cuDeviceGet(int* device, int ordinal) { *device = ordinal; return 0; }
int cuDeviceGetName(char* name, int len, int device) {
  (void)device;
  strncpy(name, "Fake GPU", (size_t)len);
  return 0;
}
int cuDeviceGetAttribute(int* value, int attribute, int device) {
  (void)device;
  *value = attribute == 75 ? env_int("FAKE_CUDA_MAJOR", 8) : 0;
  return 0;
}
int cuCtxCreate_v2(void** context, unsigned flags, int device) {
  (void)flags; (void)device;
  /* Every context is this same address, so destroying any of them clears current if it is set. */
  static char storage;
  *context = &storage;
  current = *context;
  return 0;
}
int cuCtxDestroy_v2(void* context) { if (current == context) current = 0; return 0; }
int cuCtxGetCurrent(void** context) { *context = current; return 0; }
int cuCtxSetCurrent(void* context) { current = context; return 0; }
int cuCtxGetDevice(int* device) { *device = 0; return 0; }

/* Pictures live in host memory here, so a device-to-host copy is a plain copy of rows. */
typedef struct {
  /* The fields follow the order of CUDA_MEMCPY2D, because callers pass a pointer to that struct. */
  size_t srcXInBytes, srcY;
  int srcMemoryType;
  const void* srcHost;
  unsigned long long srcDevice;
  void* srcArray;
  size_t srcPitch;
  size_t dstXInBytes, dstY;
  int dstMemoryType;
  void* dstHost;
  unsigned long long dstDevice;
  void* dstArray;
  size_t dstPitch;
  size_t WidthInBytes, Height;
} FakeCopy2D;

/* Only the source device address, destination host address, pitches and size are used; offsets and
   memory types are ignored. The copy is finished on return, so cuStreamSynchronize has nothing to
   wait for. */
int cuMemcpy2DAsync_v2(const FakeCopy2D* copy, void* stream) {
  (void)stream;
  const unsigned char* src = (const unsigned char*)(uintptr_t)copy->srcDevice;
  unsigned char* dst = (unsigned char*)copy->dstHost;
  for (size_t row = 0; row < copy->Height; ++row)
    memcpy(dst + row * copy->dstPitch, src + row * copy->srcPitch, copy->WidthInBytes);
  return 0;
}
int cuStreamSynchronize(void* stream) { (void)stream; return 0; }
/* Push and pop leave current as it is; only create, set and destroy change it. */
int cuCtxPushCurrent_v2(void* context) { (void)context; return 0; }
int cuCtxPopCurrent_v2(void** context) { if (context) *context = current; return 0; }
