// The V4L2 backend on this machine, which has no camera: a folder without capture nodes, nodes
// that are no cameras, and a camera that is gone by the time it is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zorv_platform/camera/v4l2_backend.h"

namespace {

using namespace zorv_platform::camera;
namespace fs = std::filesystem;

// A folder that lives as long as one test. The destructor also runs when an ASSERT returns early,
// so nothing stays behind in /tmp.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/zorv-v4l2-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path); }
};

const FormatRequest any{RequestKind::Any};

// Neither file counts as a capture node: one name has no number and the other has a letter before
// it. Finding no cameras is a success with an empty list. Opening by number still builds the path
// video0 in the folder, and the error names it with the system's reason.
TEST(V4l2Backend, NoCaptureNodesListsNothing) {
  TempFolder folder;
  std::ofstream(folder.path / "video") << "";
  std::ofstream(folder.path / "videoX1") << "";
  auto backend = make_v4l2_backend({.device_folder = folder.path});
  auto cameras = backend->list();
  ASSERT_TRUE(cameras) << cameras.error();
  EXPECT_TRUE(cameras->empty());
  auto opened = backend->open(uint32_t{0}, any);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("video0 cannot be opened: No such file or directory"), std::string::npos)
      << opened.error();
}

// Unlike an empty folder, a folder that cannot be read must not pass for a machine without
// cameras.
TEST(V4l2Backend, AMissingFolderIsAnError) {
  auto backend = make_v4l2_backend({.device_folder = "/nonexistent/zorv"});
  EXPECT_FALSE(backend->list());
}

// Both names fit the pattern of a capture node, so what is behind them has to be examined. Listing
// drops them silently, whereas opening one by number has to say why it fails.
TEST(V4l2Backend, NodesThatAreNotCamerasAreSkippedAndCannotBeOpened) {
  TempFolder folder;
  std::ofstream(folder.path / "video0") << "not a device";
  // /dev/null is a character device, as real cameras are, so the file type alone does not rule it
  // out.
  fs::create_symlink("/dev/null", folder.path / "video1");
  auto backend = make_v4l2_backend({.device_folder = folder.path});
  auto cameras = backend->list();
  ASSERT_TRUE(cameras);
  EXPECT_TRUE(cameras->empty());
  for (uint32_t n : {0u, 1u}) {
    auto opened = backend->open(n, any);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("is not a camera"), std::string::npos) << opened.error();
  }
}

// The node exists when the backend is made and is gone when it is opened, so the open itself must
// report the loss. This test opens by path, the others by number.
TEST(V4l2Backend, ANodeThatVanishedBeforeItWasOpenedIsAnError) {
  TempFolder folder;
  std::ofstream(folder.path / "video3") << "";
  auto backend = make_v4l2_backend({.device_folder = folder.path});
  fs::remove(folder.path / "video3");
  auto opened = backend->open(std::string((folder.path / "video3").string()), any);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("No such file or directory"), std::string::npos) << opened.error();
}

// Uses the default folder, so the result depends on the machine: without cameras the loop does
// nothing, and with some each must have a name.
TEST(V4l2Backend, ThisMachinesDevicesListWithoutFailing) {
  auto cameras = make_v4l2_backend()->list();
  ASSERT_TRUE(cameras) << cameras.error();
  for (const auto& camera : *cameras) EXPECT_FALSE(camera.name.empty());
}

}  // namespace
