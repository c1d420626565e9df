#include "zorv_platform/audio/device_layer.h"

namespace zorv_platform::audio {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "F32";
}

std::string DeviceError::text() const {
  switch (kind) {
    case Kind::device_not_available:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::stream_device_gone:
      return "the device associated with the stream is no longer available";
    case Kind::stream_type_not_supported:
      return "The requested stream type is not supported by the device.";
    case Kind::config_not_supported:
      return "The requested stream configuration is not supported by the device.";
    case Kind::invalid_argument:
      return "The requested device does not support this capability (invalid argument)";
    case Kind::stream_id_overflow:
      return "Adding a new stream ID would cause an overflow";
    case Kind::backend_specific:
      return "A backend-specific error has occurred: " + description;
  }
  return description;
}

}  // namespace zorv_platform::audio
