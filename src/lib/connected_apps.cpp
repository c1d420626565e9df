/*
 * Reads, checks and writes the list of paired programs. Loading goes from read_file through
 * parse_connected_apps, which checks each record on its own, so that one bad record does not cost
 * the others; a damaged file is then moved aside. Saving formats the whole list, writes it to a
 * second file in the same directory and renames that over the first. connected_app_json builds the
 * form without the token hash, and format_connected_apps adds the hash for the file.
 */
#include "lib/connected_apps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace zorv_lib {
namespace {

using Json = nlohmann::json;

// The document with the indexes of the records that repeat a key somewhere inside.
struct Document {
  Json json;
  std::set<std::size_t> repeated;
};

// Repeated keys must be caught during parsing, because the finished JSON object holds a single
// value per key. Text that is not valid JSON gives nothing instead of throwing.
std::optional<Document> parse_document(std::string_view text) {
  Document doc;
  // One set of keys per open object, innermost last, so the same key in a nested object is no
  // repeat.
  std::vector<std::set<std::string>> seen;
  int depth = 0;
  std::size_t record = 0;  // index of the record being read
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        ++depth;
        seen.emplace_back();
        break;
      case Json::parse_event_t::array_start: ++depth; break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (event == Json::parse_event_t::object_end) seen.pop_back();
        // Back at depth 1 means a direct element of the outer list has closed. In
        // [{"id":"a","id":"b"}, 5] the repeat is noted for record 0, the closing brace moves on to
        // 1, and the bare 5 moves on to 2.
        if (--depth == 1) ++record;
        break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) doc.repeated.insert(record);
        break;
      case Json::parse_event_t::value:
        // A plain value directly in the outer list is a record too; without counting it, later
        // indexes would not match the parsed list.
        if (depth == 1) ++record;
        break;
    }
    return true;
  };
  doc.json = Json::parse(text, check, false);
  if (doc.json.is_discarded()) return std::nullopt;
  return doc;
}

bool text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// A missing key or null succeeds and leaves `out` unset; only a value of another type fails.
bool optional_text(const Json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
// Accepts non-negative integers, whether held signed or unsigned. Negative numbers and fractions
// fail, and so does 5.0, which JSON parsing holds as floating point.
bool whole(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool optional_whole(const Json* v, std::optional<std::uint64_t>& out) {
  if (!v || v->is_null()) return true;
  std::uint64_t value;
  if (!whole(*v, value)) return false;
  out = value;
  return true;
}
// A failure can leave earlier items in `out`, so the caller must drop the result, as `record`
// does.
bool text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Reads either form of a record, all or nothing. The list form needs exactly eight entries, with
// null for an absent optional one; the object form ignores unknown keys.
std::optional<ConnectedApp> record(const Json& v) {
  ConnectedApp app;
  if (v.is_array()) {
    if (v.size() != 8) return std::nullopt;
    if (text(v[0], app.id) && text(v[1], app.name) && optional_text(&v[2], app.icon) &&
        optional_text(&v[3], app.program) && text_list(v[4], app.scopes) && whole(v[5], app.created) &&
        optional_whole(&v[6], app.last_used) && text(v[7], app.token_hash))
      return app;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  auto at = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  // These keys are checked first because their pointers are dereferenced below.
  for (const char* key : {"id", "name", "scopes", "created"})
    if (!at(key)) return std::nullopt;
  const Json* hash = at("tokenHash");
  if (text(*at("id"), app.id) && text(*at("name"), app.name) && optional_text(at("icon"), app.icon) &&
      optional_text(at("program"), app.program) && text_list(*at("scopes"), app.scopes) &&
      whole(*at("created"), app.created) && optional_whole(at("lastUsed"), app.last_used) &&
      (!hash || text(*hash, app.token_hash)))
    return app;
  return std::nullopt;
}

// `exists` is false only when the system says there is no such file. Any other failure counts as
// existing, so the caller does not take an unreadable file for an empty list.
std::optional<std::string> read_file(const std::filesystem::path& path, bool& exists) {
  struct stat st{};
  exists = ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return content.str();
}

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  auto target = path;
  target += ".damaged-" + std::to_string(seconds);
  // A rename would silently replace an earlier damaged file of the same second, so a number is
  // added until the name is free: ".damaged-1000", then ".damaged-1000-1".
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = path;
    target += ".damaged-" + std::to_string(seconds) + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  return target;
}

// Uses the current errno, so it must be called before another system call can change it.
std::string errno_text(const std::filesystem::path& path) { return path.string() + ": " + std::strerror(errno); }

// A write may take only part of the data, so the rest is tried again; an interrupted call is
// repeated, and a write of zero bytes counts as failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ParsedApps parse_connected_apps(std::string_view text) {
  ParsedApps parsed;
  auto doc = parse_document(text);
  if (!doc || !doc->json.is_array()) {
    parsed.damaged = true;
    return parsed;
  }
  for (std::size_t i = 0; i < doc->json.size(); ++i) {
    // The index means the same record in both places. A repeated key anywhere inside a record
    // rules it out even if its values would fit.
    auto app = doc->repeated.contains(i) ? std::nullopt : record(doc->json[i]);
    if (app) parsed.apps.push_back(std::move(*app));
    else parsed.damaged = true;
  }
  return parsed;
}

LoadedApps load_connected_apps(const std::filesystem::path& path) {
  LoadedApps loaded;
  bool exists = false;
  auto content = read_file(path, exists);
  if (!content && !exists) return loaded;
  // A file that is there but cannot be read is treated as damaged with no records. An empty file
  // ends up the same way, as empty text is not valid JSON.
  ParsedApps parsed = content ? parse_connected_apps(*content) : ParsedApps{{}, true};
  loaded.apps = std::move(parsed.apps);
  // If the move fails, `moved_aside` stays empty and the readable records are still returned.
  if (parsed.damaged) loaded.moved_aside = move_aside(path);
  return loaded;
}

nlohmann::ordered_json connected_app_json(const ConnectedApp& app) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = app.id;
  json["name"] = app.name;
  if (app.icon) json["icon"] = *app.icon;
  if (app.program) json["program"] = *app.program;
  json["scopes"] = app.scopes;
  json["created"] = app.created;
  if (app.last_used) json["lastUsed"] = *app.last_used;
  return json;
}

std::string format_connected_apps(const std::vector<ConnectedApp>& apps) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& app : apps) {
    auto json = connected_app_json(app);
    if (!app.token_hash.empty()) json["tokenHash"] = app.token_hash;
    list.push_back(std::move(json));
  }
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handling
  // would throw.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, SaveError> save_connected_apps_file(const std::vector<ConnectedApp>& apps,
                                                        const std::filesystem::path& path,
                                                        const std::function<void()>& before_replace) {
  auto text = format_connected_apps(apps);
  std::error_code ignored;
  // An error here is ignored because opening the file below then fails and reports it.
  std::filesystem::create_directories(path.parent_path(), ignored);
  auto temp = path;
  temp.replace_extension(".json.new");
  // A file left by an interrupted save is emptied and used again; a symbolic link under this name
  // makes the open fail.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SaveError{SaveFailure::Write, errno_text(temp)});
  // The mode given to open applies only to a new file, so fchmod sets it on one left over as well.
  // The flush comes before the rename, or a crash could leave the final name on incomplete data.
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // The text is taken now because close and unlink may change errno.
  auto write_error = written ? std::string() : errno_text(temp);
  // Closing can report a late write error; it counts only when no earlier error is being kept.
  if (::close(fd) != 0 && written) {
    written = false;
    write_error = errno_text(temp);
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(SaveError{SaveFailure::Write, write_error});
  }
  if (before_replace) before_replace();
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(SaveError{SaveFailure::Replace, errno_text(path)});
  // The move itself must reach the disk too, or a crash could bring back the old name.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace zorv_lib
