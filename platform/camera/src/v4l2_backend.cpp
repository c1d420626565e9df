// Video4Linux2 through libv4l2, which also converts formats some cameras speak natively only.
#include "zorv_platform/camera/v4l2_backend.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "zorv_platform/camera/format_choice.h"

namespace zorv_platform::camera {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// A signal can interrupt the call before it has done its work, so EINTR means try again. Any other
// failure returns -1 with errno intact for the caller's message.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = v4l2_ioctl(fd, request, arg);
  while (r == -1 && errno == EINTR);
  return r;
}

PixelFormat format_of(uint32_t fourcc) {
  switch (fourcc) {
    // Both JPEG codes fold into one format, so the check after VIDIOC_S_FMT in open accepts either
    // answer from the driver.
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return PixelFormat::Mjpeg;
    case V4L2_PIX_FMT_YUYV: return PixelFormat::Yuyv;
    case V4L2_PIX_FMT_NV12: return PixelFormat::Nv12;
    case V4L2_PIX_FMT_RGB24: return PixelFormat::Rgb24;
    case V4L2_PIX_FMT_BGR24: return PixelFormat::Bgr24;
    case V4L2_PIX_FMT_GREY: return PixelFormat::Grey;
    default: return PixelFormat::Other;
  }
}

uint32_t fourcc_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::Mjpeg: return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::Yuyv: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::Nv12: return V4L2_PIX_FMT_NV12;
    case PixelFormat::Rgb24: return V4L2_PIX_FMT_RGB24;
    case PixelFormat::Bgr24: return V4L2_PIX_FMT_BGR24;
    case PixelFormat::Grey: return V4L2_PIX_FMT_GREY;
    case PixelFormat::Other: break;
  }
  return 0;
}

// A file descriptor of libv4l2, closed with it.
class Device {
 public:
  Device() = default;
  explicit Device(int fd) : fd_(fd) {}
  // The source is left with -1, so just one Device closes the descriptor, however often it is
  // moved on its way into the camera.
  Device(Device&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Device& operator=(Device&&) = delete;
  ~Device() {
    if (fd_ >= 0) v4l2_close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a capture node: a node that is not one (metadata nodes, other devices) is an error.
std::expected<std::pair<Device, v4l2_capability>, std::string> open_capture_node(const std::string& path) {
  // Non-blocking, so that fetching a picture cannot hang: next_picture waits in poll with a time
  // limit, and an empty queue shows up as EAGAIN.
  const int raw = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(fmt::format("{} cannot be opened: {}", path, errno_text(errno)));
  // On success libv4l2 takes over the raw descriptor and v4l2_close ends both; on failure it still
  // belongs to this function, which closes it itself.
  const int fd = v4l2_fd_open(raw, 0);
  if (fd < 0) {
    ::close(raw);
    return std::unexpected(fmt::format("{} is not a camera", path));
  }
  // From here on the Device owns the descriptor, so each early return below closes the node.
  Device device(fd);
  v4l2_capability caps{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &caps) != 0)
    return std::unexpected(fmt::format("{} is not a camera: {}", path, errno_text(errno)));
  // capabilities covers the whole physical device, device_caps just this node. A camera's metadata
  // node can list video capture in the first but not in the second, so the narrower set decides
  // when the driver supplies it.
  const uint32_t own = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  if (!(own & V4L2_CAP_VIDEO_CAPTURE) || !(own & V4L2_CAP_STREAMING))
    return std::unexpected(fmt::format("{} is not a streaming camera", path));
  return std::pair{std::move(device), caps};
}

// Turns seconds per picture into pictures per second, rounded to the nearest: 1001/30000 gives
// (30000 + 500) / 1001 = 30. A zero numerator yields 0, the value also used for an unknown rate.
uint32_t rate_of(const v4l2_fract& interval) {
  if (interval.numerator == 0) return 0;
  return (interval.denominator + interval.numerator / 2) / interval.numerator;
}

void add_rates(int fd, uint32_t fourcc, uint32_t width, uint32_t height, PixelFormat format,
               std::vector<FormatOffer>& offers) {
  v4l2_frmivalenum ival{};
  ival.pixel_format = fourcc;
  ival.width = width;
  ival.height = height;
  bool any = false;
  // The driver is asked index by index until it refuses, which ends the list.
  for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
    any = true;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      offers.push_back({width, height, rate_of(ival.discrete), format});
    } else {
      // A range: its fastest and slowest rates.
      offers.push_back({width, height, rate_of(ival.stepwise.min), format});
      offers.push_back({width, height, rate_of(ival.stepwise.max), format});
      break;
    }
  }
  // A driver that lists no intervals still gets its size offered, with rate 0; open then leaves
  // the rate alone.
  if (!any) offers.push_back({width, height, 0, format});
}

// Walks formats, then the sizes of each format, then the rates of each size, into one flat list in
// driver order. Formats without a match in PixelFormat are listed as Other and left for
// choose_offer to skip. A format for which the driver lists no sizes adds nothing.
std::vector<FormatOffer> offers_of(int fd) {
  std::vector<FormatOffer> offers;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    const PixelFormat format = format_of(desc.pixelformat);
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add_rates(fd, desc.pixelformat, size.discrete.width, size.discrete.height, format, offers);
      } else {
        // A size range arrives as a single entry, so only its two ends become offers, the largest
        // first, and the enumeration stops. Sizes in between are not offered.
        add_rates(fd, desc.pixelformat, size.stepwise.max_width, size.stepwise.max_height, format, offers);
        add_rates(fd, desc.pixelformat, size.stepwise.min_width, size.stepwise.min_height, format, offers);
        break;
      }
    }
  }
  return offers;
}

struct Mapping {
  void* start = MAP_FAILED;
  size_t length = 0;
};

// One opened node with its mapped buffers. The order is map_buffers once, then start, next_picture
// as often as wanted, and stop. Buffers circulate between the driver, which fills them, and
// next_picture, which copies one out and hands it back.
class V4l2Camera : public OpenCamera {
 public:
  V4l2Camera(Device device, std::string name, FormatOffer format, const V4l2Options& options)
      : device_(std::move(device)), name_(std::move(name)), format_(format), options_(options) {}
  ~V4l2Camera() override {
    // Streaming ends before the buffers are unmapped, and the descriptor is closed last, when the
    // member device_ is destroyed after this body.
    if (streaming_) (void)stop();
    for (auto& m : mappings_)
      if (m.start != MAP_FAILED) v4l2_munmap(m.start, m.length);
  }

  std::string name() const override { return name_; }
  FormatOffer format() const override { return format_; }

  // Runs in open before the camera is handed out. If it fails halfway, the mappings made so far
  // are already in mappings_ and the destructor releases them.
  Status map_buffers() {
    v4l2_requestbuffers request{};
    // A wish only: the driver writes the number it really granted back into the same field, and
    // the loop below follows that number.
    request.count = options_.buffer_count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(device_.fd(), VIDIOC_REQBUFS, &request) != 0 || request.count == 0)
      return std::unexpected(fmt::format("the camera gave no picture buffers: {}", errno_text(errno)));
    for (uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (xioctl(device_.fd(), VIDIOC_QUERYBUF, &buffer) != 0)
        return std::unexpected(fmt::format("a picture buffer could not be queried: {}", errno_text(errno)));
      Mapping m;
      m.length = buffer.length;
      // Length and offset both come from VIDIOC_QUERYBUF; the offset is the driver's token for
      // this buffer, not a position in a file.
      m.start = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device_.fd(), buffer.m.offset);
      if (m.start == MAP_FAILED)
        return std::unexpected(fmt::format("a picture buffer could not be mapped: {}", errno_text(errno)));
      mappings_.push_back(m);
    }
    return {};
  }

  Status start() override {
    // All buffers are queued before the stream starts, so the driver has somewhere to put the
    // first pictures.
    for (uint32_t i = 0; i < mappings_.size(); ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (xioctl(device_.fd(), VIDIOC_QBUF, &buffer) != 0)
        return std::unexpected(fmt::format("a picture buffer could not be queued: {}", errno_text(errno)));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(device_.fd(), VIDIOC_STREAMON, &type) != 0)
      return std::unexpected(fmt::format("the stream did not start: {}", errno_text(errno)));
    // Set only after the driver has accepted, so the destructor does not stop a stream that never
    // ran.
    streaming_ = true;
    return {};
  }

  // Waits for a filled buffer, takes it from the driver, copies its bytes and queues it again. The
  // returned picture owns its bytes and stays valid whatever happens to the buffer later.
  std::expected<Picture, std::string> next_picture() override {
    pollfd p{device_.fd(), POLLIN, 0};
    // Returns 0 once picture_timeout_ms has passed without a picture, by default after 2 seconds.
    const int ready = ::poll(&p, 1, options_.picture_timeout_ms);
    if (ready == 0) return std::unexpected("the camera gave no picture in time");
    if (ready < 0) return std::unexpected(fmt::format("the camera cannot be waited for: {}", errno_text(errno)));
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return std::unexpected("the camera is gone");
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // Fills in which buffer is ready, how many bytes it holds and its flags; the steps below rely
    // on all three.
    if (xioctl(device_.fd(), VIDIOC_DQBUF, &buffer) != 0) {
      if (errno == EAGAIN) return std::unexpected("the camera gave no picture");
      return std::unexpected(fmt::format("the camera is gone: {}", errno_text(errno)));
    }
    Picture picture{.width = format_.width, .height = format_.height, .format = format_.format};
    // An index outside the mapped buffers is not followed; the picture then stays empty.
    if (buffer.index < mappings_.size()) {
      const auto* start = static_cast<const uint8_t*>(mappings_[buffer.index].start);
      // Copied before the buffer is queued again, because from then on the driver may overwrite
      // it. The smaller of the two lengths keeps the copy inside the mapping.
      picture.bytes.assign(start, start + std::min<size_t>(buffer.bytesused, mappings_[buffer.index].length));
    }
    // Read before VIDIOC_QBUF, which updates the flags in the same struct. The damage is reported
    // only after queueing, so a bad picture does not cost the stream a buffer.
    const bool corrupt = buffer.flags & V4L2_BUF_FLAG_ERROR;
    if (xioctl(device_.fd(), VIDIOC_QBUF, &buffer) != 0)
      return std::unexpected(fmt::format("the camera is gone: {}", errno_text(errno)));
    if (corrupt) return std::unexpected("the camera marked its picture as damaged");
    return picture;
  }

  Status stop() override {
    // Cleared before the call, so the destructor does not repeat a stop that failed.
    streaming_ = false;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Stopping also takes all buffers out of the driver's queues, which is why start queues every
    // one of them again.
    if (xioctl(device_.fd(), VIDIOC_STREAMOFF, &type) != 0)
      return std::unexpected(fmt::format("the stream did not stop: {}", errno_text(errno)));
    return {};
  }

 private:
  Device device_;
  std::string name_;
  FormatOffer format_;
  V4l2Options options_;
  std::vector<Mapping> mappings_;
  bool streaming_ = false;
};

// video<N> nodes of the folder in number order.
std::expected<std::vector<std::pair<uint32_t, std::string>>, std::string> video_nodes(
    const std::filesystem::path& folder) {
  std::error_code error;
  // With an error_code a missing or unreadable folder becomes an error value instead of an
  // exception.
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::unexpected(fmt::format("{} cannot be read: {}", folder.string(), error.message()));
  std::vector<std::pair<uint32_t, std::string>> nodes;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Length 5 is the bare word without a number. At most 14 characters leave 9 digits, so the
    // largest number, 999999999, fits into 32 bits.
    if (!name.starts_with("video") || name.size() == 5 || name.size() > 14) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    nodes.emplace_back(uint32_t(std::stoul(name.substr(5))), entry.path().string());
  }
  // Pairs sort by number first, so video2 comes before video10, which the order of the names would
  // reverse.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

class V4l2Backend : public CameraBackend {
 public:
  explicit V4l2Backend(V4l2Options options) : options_(std::move(options)) {}

  // Opens each node briefly to ask what it is; the Device closes it at the end of the round. A
  // node that cannot be opened is left out without an error, so only an unreadable folder makes
  // the whole listing fail. The path serves as index and can be passed to open as it is.
  std::expected<std::vector<CameraInfo>, std::string> list() override {
    auto nodes = video_nodes(options_.device_folder);
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<CameraInfo> cameras;
    for (const auto& [number, path] : *nodes) {
      auto node = open_capture_node(path);
      if (!node) continue;  // metadata nodes and devices that are not cameras
      const auto& caps = node->second;
      cameras.push_back({.name = reinterpret_cast<const char*>(caps.card),
                         .description = fmt::format("{} ({})", reinterpret_cast<const char*>(caps.driver), path),
                         .misc = reinterpret_cast<const char*>(caps.bus_info),
                         .index = path});
    }
    return cameras;
  }

  std::expected<std::unique_ptr<OpenCamera>, std::string> open(const CameraIndex& index,
                                                              const FormatRequest& request) override {
    // With the default folder, the number 2 becomes /dev/video2; a text is taken unchanged, even
    // outside the folder.
    const std::string path = std::holds_alternative<uint32_t>(index)
                                 ? (options_.device_folder / fmt::format("video{}", std::get<uint32_t>(index))).string()
                                 : std::get<std::string>(index);
    auto node = open_capture_node(path);
    if (!node) return std::unexpected(node.error());
    auto& [device, caps] = *node;
    const auto offers = offers_of(device.fd());
    auto offer = choose_offer(offers, request);
    if (!offer) return std::unexpected(fmt::format("no format of {} fits the request", path));

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = offer->width;
    format.fmt.pix.height = offer->height;
    format.fmt.pix.pixelformat = fourcc_of(offer->format);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(device.fd(), VIDIOC_S_FMT, &format) != 0)
      return std::unexpected(fmt::format("{} refused the format {}: {}", path, describe(*offer), errno_text(errno)));
    // The driver may answer VIDIOC_S_FMT with success and yet substitute another format. Going on
    // would label the bytes wrongly for the decoder, so that is an error.
    if (format_of(format.fmt.pix.pixelformat) != offer->format)
      return std::unexpected(fmt::format("{} gave another format than {}", path, describe(*offer)));
    // A changed size, in contrast, is accepted, and the driver's values replace the chosen ones
    // because next_picture stamps them on each picture.
    offer->width = format.fmt.pix.width;
    offer->height = format.fmt.pix.height;
    if (offer->frame_rate > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The interval is in seconds per picture, so 30 fps is written as 1/30.
      parm.parm.capture.timeperframe = {1, offer->frame_rate};
      (void)xioctl(device.fd(), VIDIOC_S_PARM, &parm);  // rate is a wish; the stream paces itself
    }
    // The descriptor moves into the camera here; caps is a separate part of the pair and can still
    // be read for the name.
    auto camera = std::make_unique<V4l2Camera>(std::move(device), reinterpret_cast<const char*>(caps.card), *offer,
                                               options_);
    // On failure the camera is destroyed on return, which unmaps what was mapped and closes the
    // node.
    if (auto mapped = camera->map_buffers(); !mapped) return std::unexpected(mapped.error());
    return camera;
  }

 private:
  V4l2Options options_;
};

}  // namespace

std::unique_ptr<CameraBackend> make_v4l2_backend(V4l2Options options) {
  return std::make_unique<V4l2Backend>(std::move(options));
}

}  // namespace zorv_platform::camera
