// "plugin:image|…" and "plugin:resources|close": pictures a page hands over, kept by id until
// the page closes them.
#include <QFile>
#include <QImage>

#include <mutex>

#include "groups/group.h"

namespace zorv_desktop::groups {
namespace {

using Result = std::expected<Json, std::string>;

// Pixels are stored as red, green, blue and alpha bytes, row after row with no padding between
// rows.
struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// Shared by the image commands and "close" of the resources plugin, so an id given out by one is
// valid in the other. Ids count up from 1, and each method takes the lock, so calls from several
// threads do not disturb one another.
class Resources {
 public:
  std::uint32_t add(Picture picture) {
    std::lock_guard lock(mutex_);
    auto id = next_++;
    pictures_.emplace(id, std::move(picture));
    return id;
  }
  // Returns a copy, so the caller can go on using the picture after the lock is released, even if
  // it is closed meanwhile. The copy includes all the pixels.
  std::optional<Picture> get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = pictures_.find(id);
    if (it == pictures_.end()) return std::nullopt;
    return it->second;
  }
  // False for an id that was never given out or is closed already.
  bool close(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return pictures_.erase(id) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Picture> pictures_;
};

std::string invalid_id(std::uint32_t id) { return "resource id " + std::to_string(id) + " is invalid"; }

// Reads a JSON list of whole numbers from 0 to 255. A single -1, 256 or 1.5 refuses the whole
// argument instead of being cut to a byte; an empty list is accepted and gives no bytes.
std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const InvokeRequest& r, std::string_view key) {
  auto value = arg(r, key, ArgType::Any);
  if (!value) return std::unexpected(value.error());
  std::vector<std::uint8_t> bytes;
  if (!value->is_array()) return std::unexpected(invalid_arg_error(r.command, key, "expected a list of bytes"));
  bytes.reserve(value->size());
  for (const auto& b : *value) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return std::unexpected(invalid_arg_error(r.command, key, "expected a list of bytes"));
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return bytes;
}

// The format is recognised from the data itself. Converting to RGBA8888 fixes the byte order on
// every machine, so the result has the same form as pixels handed over through "new".
std::expected<Picture, std::string> decoded(const QByteArray& data) {
  QImage image;
  if (!image.loadFromData(data)) return std::unexpected(std::string("the picture could not be decoded"));
  image = image.convertToFormat(QImage::Format_RGBA8888);
  Picture p{.width = static_cast<std::uint32_t>(image.width()), .height = static_cast<std::uint32_t>(image.height())};
  // Copied line by line, because a QImage line may be longer in memory than its pixels; a picture
  // 3 pixels wide contributes exactly 12 bytes per line.
  for (int y = 0; y < image.height(); ++y) {
    auto* row = image.constScanLine(y);
    p.rgba.insert(p.rgba.end(), row, row + image.width() * 4);
  }
  return p;
}

std::expected<std::uint32_t, std::string> rid(const InvokeRequest& r) {
  auto id = arg(r, "rid", ArgType::U32);
  if (!id) return std::unexpected(id.error());
  return id->get<std::uint32_t>();
}

}  // namespace

// Each command body holds its own shared pointer to the one store, which therefore lives as long
// as any body of either plugin does.
std::vector<Plugin> image_and_resources_groups() {
  auto resources = std::make_shared<Resources>();
  Table image;
  image["new"] = [resources](App&, const InvokeRequest& r) -> Result {
    auto rgba = bytes_arg(r, "rgba");
    if (!rgba) return std::unexpected(rgba.error());
    auto width = arg(r, "width", ArgType::U32);
    if (!width) return std::unexpected(width.error());
    auto height = arg(r, "height", ArgType::U32);
    if (!height) return std::unexpected(height.error());
    auto w = width->get<std::uint64_t>(), h = height->get<std::uint64_t>();
    // Four bytes per pixel: a 2 by 3 picture has to bring exactly 24 bytes. Later reads rely on
    // width and height describing the bytes.
    if (rgba->size() != w * h * 4) return std::unexpected(std::string("the picture's bytes do not match its size"));
    return Json(resources->add({std::move(*rgba), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}));
  };
  image["from_bytes"] = [resources](App&, const InvokeRequest& r) -> Result {
    auto bytes = bytes_arg(r, "bytes");
    if (!bytes) return std::unexpected(bytes.error());
    auto picture = decoded(QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
    if (!picture) return std::unexpected(picture.error());
    return Json(resources->add(std::move(*picture)));
  };
  image["from_path"] = [resources](App&, const InvokeRequest& r) -> Result {
    auto path = arg(r, "path", ArgType::Text);
    if (!path) return std::unexpected(path.error());
    QFile file(QString::fromStdString(path->get<std::string>()));
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected("the picture could not be read: " + file.errorString().toStdString());
    auto picture = decoded(file.readAll());
    if (!picture) return std::unexpected(picture.error());
    return Json(resources->add(std::move(*picture)));
  };
  image["rgba"] = [resources](App&, const InvokeRequest& r) -> Result {
    auto id = rid(r);
    if (!id) return std::unexpected(id.error());
    auto picture = resources->get(*id);
    if (!picture) return std::unexpected(invalid_id(*id));
    // Answers with a list of numbers, the same form that "new" accepts, so a page can pass it back
    // unchanged.
    return Json(picture->rgba);
  };
  image["size"] = [resources](App&, const InvokeRequest& r) -> Result {
    auto id = rid(r);
    if (!id) return std::unexpected(id.error());
    auto picture = resources->get(*id);
    if (!picture) return std::unexpected(invalid_id(*id));
    return Json{{"width", picture->width}, {"height", picture->height}};
  };
  Table res;
  // Frees the stored pixels. Closing the same id twice gives the invalid id error the second time.
  res["close"] = [resources](App&, const InvokeRequest& r) -> Result {
    auto id = rid(r);
    if (!id) return std::unexpected(id.error());
    if (!resources->close(*id)) return std::unexpected(invalid_id(*id));
    return nullptr;
  };
  return {plugin_of("image", std::move(image)), plugin_of("resources", std::move(res))};
}

// A window's label also serves as the label of its webview, so these commands look up windows.
Plugin webview_group() {
  Table t;
  t["get_all_webviews"] = [](App& app, const InvokeRequest&) -> Result {
    Json list = Json::array();
    for (const auto& label : app.window_labels()) list.push_back({{"label", label}, {"windowLabel", label}});
    return list;
  };
  // Each window has one webview filling it.
  t["webview_position"] = [](App& app, const InvokeRequest& r) -> Result {
    // The window is looked up only so that an unknown label gives an error; the answer itself is
    // always the window's own corner.
    if (auto w = target_window(app, r); !w) return std::unexpected(w.error());
    return Json{{"x", 0}, {"y", 0}};
  };
  t["webview_size"] = [](App& app, const InvokeRequest& r) -> Result {
    auto w = target_window(app, r);
    if (!w) return std::unexpected(w.error());
    // Qt measures widgets in device-independent pixels, while the answer is in physical ones: a
    // width of 800 at a ratio of 1.5 gives 1200. Fractions are cut off.
    double ratio = (*w)->devicePixelRatioF();
    return Json{{"width", static_cast<int>((*w)->width() * ratio)}, {"height", static_cast<int>((*w)->height() * ratio)}};
  };
  t["internal_toggle_devtools"] = [](App&, const InvokeRequest&) -> Result {
    return std::unexpected(std::string("the developer tools are not available in this build"));
  };
  return plugin_of("webview", std::move(t));
}

}  // namespace zorv_desktop::groups
