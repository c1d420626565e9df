// The camera list as the layer gives it, and the codec names the web application passes.
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "video/camera_list.h"
#include "zorv_platform/camera/fake_camera_backend.h"

namespace {

using namespace zorv_call;
namespace cam = zorv_platform::camera;

// Codec names must match whole, ignoring ASCII case, and everything else falls back to VP8, while
// list_cameras hands on what a scripted backend reports. A failed query returns the same empty
// list as a machine without cameras, so only the logged warning tells the two apart.
TEST(ParseVideoCodec, Names) {
  const std::vector<std::pair<std::string, VideoCodec>> cases = {
      {"h264", VideoCodec::H264}, {"H264", VideoCodec::H264}, {"vp9", VideoCodec::VP9}, {"Vp9", VideoCodec::VP9},
      {"h264 ", VideoCodec::VP8}, {"h.264", VideoCodec::VP8}, {"", VideoCodec::VP8},      {"vp8", VideoCodec::VP8},
      {"av1", VideoCodec::VP8},   {"h265", VideoCodec::VP8},  {"VP9\n", VideoCodec::VP8}, {"ｈ264", VideoCodec::VP8},
  };
  for (const auto& [name, codec] : cases) EXPECT_EQ(parse_video_codec(name), codec) << '"' << name << '"';
}

TEST(ListCameras, TheLayersListUnchangedDuplicatesIncluded) {
  // Both entries are named "Desk" and differ in description and in kind of index, one a number and
  // one a path, so merging by name would leave one instead of two.
  cam::FakeCameraBackend backend({.cameras = {{{"Desk", "a", "x", uint32_t{0}}, {}},
                                              {{"Desk", "b", "y", std::string("/dev/video2")}, {}}}});
  auto cameras = list_cameras(backend);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].description, "a");
  EXPECT_EQ(cameras[1].index, cam::CameraIndex(std::string("/dev/video2")));
  cam::FakeCameraBackend none({});
  EXPECT_TRUE(list_cameras(none).empty());
}

TEST(ListCameras, AFailingQueryIsAnEmptyList) {
  camera_test::VideoLog log;
  cam::FakeCameraBackend none({});
  EXPECT_TRUE(list_cameras(none).empty());
  EXPECT_FALSE(log.has("could not be listed"));
  // The script holds a camera besides the error, so the empty result can only come from the failed
  // query.
  cam::FakeCameraBackend failing({.cameras = {{{"Desk", "", "", uint32_t{0}}, {}}}, .list_error = "busy"});
  EXPECT_TRUE(list_cameras(failing).empty());
  EXPECT_TRUE(log.has(spdlog::level::warn, "the cameras could not be listed: busy"));
}

}  // namespace
