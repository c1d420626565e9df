// "plugin:path|…": path text operations and the well-known folders.
#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>

#include "groups/group.h"
#include "zorv_desktop/builtin_groups.h"
#include "zorv_desktop/xdg_entries.h"

namespace zorv_desktop::groups {
namespace {

using Result = std::expected<Json, std::string>;
namespace fs = std::filesystem;

// When arg refuses the value, its error text is handed on unchanged, so a handler only has to
// check the result before using the string.
std::expected<std::string, std::string> path_arg(const InvokeRequest& r, std::string_view key = "path") {
  auto value = arg(r, key, ArgType::Text);
  if (!value) return std::unexpected(value.error());
  return value->get<std::string>();
}

// An unset HOME gives an empty string, because building a std::string from a null pointer is
// undefined.
std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string standard(QStandardPaths::StandardLocation location) {
  return QStandardPaths::writableLocation(location).toStdString();
}

// The folders by the numbers the page API uses for them.
std::expected<std::string, std::string> base_directory(int number, const std::string& identifier) {
  // Both roots are worked out once because several cases build on them. With data at
  // /home/u/.local/share and the identifier "app", number 17 gives /home/u/.local/share/app/logs.
  // Numbers 4 and 5 share one folder, and so do 14 and 15.
  auto config = xdg_config_home().string(), data = xdg_data_home().string();
  switch (number) {
    case 1: return standard(QStandardPaths::MusicLocation);
    case 2: return standard(QStandardPaths::GenericCacheLocation);
    case 3: return config;
    case 4:
    case 5: return data;
    case 6: return standard(QStandardPaths::DocumentsLocation);
    case 7: return standard(QStandardPaths::DownloadLocation);
    case 8: return standard(QStandardPaths::PicturesLocation);
    case 9: return home() + "/Public";
    case 10: return standard(QStandardPaths::MoviesLocation);
    case 11: return QCoreApplication::applicationDirPath().toStdString();
    case 12: return fs::temp_directory_path().string();
    case 13: return config + "/" + identifier;
    case 14:
    case 15: return data + "/" + identifier;
    // The generic cache folder carries no application name, so the identifier is added here.
    case 16: return standard(QStandardPaths::GenericCacheLocation) + "/" + identifier;
    case 17: return data + "/" + identifier + "/logs";
    case 18: return standard(QStandardPaths::DesktopLocation);
    case 19: return home() + "/.local/bin";
    case 20: return standard(QStandardPaths::FontsLocation);
    case 21: return home();
    case 22: return standard(QStandardPaths::RuntimeLocation);
    case 23: return home() + "/Templates";
    default: return std::unexpected("unknown folder " + std::to_string(number));
  }
}

// Serves both join and resolve, which differ only in the starting path: empty, or the working
// directory. An absolute part replaces what came before it, so "a", "/b", "c" gives "/b/c". The
// result is tidied as text only: "a/../b" becomes "b" without looking at the disk or following
// links.
Result joined(const InvokeRequest& r, bool absolute) {
  auto paths = arg(r, "paths", ArgType::TextList);
  if (!paths) return std::unexpected(paths.error());
  fs::path result = absolute ? fs::current_path() : fs::path();
  for (const auto& part : *paths) result /= part.get<std::string>();
  return Json(result.lexically_normal().string());
}

}  // namespace

Plugin path_group(const AppInfo& info) {
  Table t;
  t["basename"] = [](App&, const InvokeRequest& r) -> Result {
    auto path = path_arg(r);
    if (!path) return std::unexpected(path.error());
    auto name = fs::path(*path).filename().string();
    // A trailing slash leaves an empty file name, so the last folder is taken instead: "/a/b/"
    // gives "b". The root "/" stays empty and is refused.
    if (name.empty()) name = fs::path(*path).parent_path().filename().string();
    if (name.empty()) return std::unexpected(std::string("the path has no file name"));
    auto ext = arg(r, "ext", ArgType::OptionalText);
    if (!ext) return std::unexpected(ext.error());
    // The ending is removed as plain text, dot included: "a.txt" with ".txt" gives "a", and with
    // "txt" gives "a.".
    if (ext->is_string() && name.ends_with(ext->get<std::string>())) name.resize(name.size() - ext->get<std::string>().size());
    return Json(name);
  };
  t["dirname"] = [](App&, const InvokeRequest& r) -> Result {
    auto path = path_arg(r);
    if (!path) return std::unexpected(path.error());
    auto parent = fs::path(*path).parent_path();
    // The root is its own parent and a bare name such as "a" has an empty one; both are errors.
    if (parent.empty() || parent == fs::path(*path)) return std::unexpected(std::string("the path has no parent"));
    return Json(parent.string());
  };
  t["extname"] = [](App&, const InvokeRequest& r) -> Result {
    auto path = path_arg(r);
    if (!path) return std::unexpected(path.error());
    auto ext = fs::path(*path).extension().string();
    // A leading dot alone starts no extension, so ".profile" ends here, while "a.tar.gz" goes on
    // to give "gz".
    if (ext.empty()) return std::unexpected(std::string("the path has no extension"));
    return Json(ext.substr(1));
  };
  t["is_absolute"] = [](App&, const InvokeRequest& r) -> Result {
    auto path = path_arg(r);
    if (!path) return std::unexpected(path.error());
    return Json(fs::path(*path).is_absolute());
  };
  t["normalize"] = [](App&, const InvokeRequest& r) -> Result {
    auto path = path_arg(r);
    if (!path) return std::unexpected(path.error());
    return Json(fs::path(*path).lexically_normal().string());
  };
  t["join"] = [](App&, const InvokeRequest& r) { return joined(r, false); };
  t["resolve"] = [](App&, const InvokeRequest& r) { return joined(r, true); };
  // The identifier is copied into the handler, so the handler does not depend on how long info
  // lives.
  t["resolve_directory"] = [id = info.identifier](App&, const InvokeRequest& r) -> Result {
    auto directory = arg(r, "directory", ArgType::U32);
    if (!directory) return std::unexpected(directory.error());
    auto base = base_directory(directory->get<int>(), id);
    if (!base) return std::unexpected(base.error());
    auto rest = arg(r, "path", ArgType::OptionalText);
    if (!rest) return std::unexpected(rest.error());
    fs::path result(*base);
    // Appending an empty path would add a trailing slash, turning "/x" into "/x/", so an empty
    // rest is skipped like a missing one.
    if (rest->is_string() && !rest->get<std::string>().empty()) result /= rest->get<std::string>();
    return Json(result.lexically_normal().string());
  };
  return plugin_of("path", std::move(t));
}

}  // namespace zorv_desktop::groups
