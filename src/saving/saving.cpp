/*
 * Writes bytes handed over by the page to a path the user picks, and can later show that file in
 * the file manager. The save body checks the bytes, posts the dialog elsewhere and blocks on a
 * future for the answer, then writes the file. A successful write puts the path in a record
 * guarded by a mutex, which the reveal body reads. The record lives only as long as the process,
 * so revealing needs a save in the same run.
 */
#include "saving/saving.h"

// Before Qt, whose keyword macros clash with GIO's member names.
#include <gio/gio.h>

#include <QDesktopServices>
#include <QFileDialog>
#include <QStandardPaths>
#include <QUrl>

#include <fstream>
#include <future>
#include <mutex>

namespace zorv_lib::saving {
namespace {

namespace fs = std::filesystem;

struct LastSaved {
  std::mutex mutex;
  std::optional<fs::path> path;
};

LastSaved& last_saved() {
  // A function static is built on first use, and the language makes that initialisation
  // thread-safe.
  static LastSaved record;
  return record;
}

std::expected<void, std::string> write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // An existing file is emptied on opening, so a later write error does not bring its old content
  // back.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may reach the disk only here, so the stream is checked again after closing.
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return {};
}

}  // namespace

// A non-empty raw body wins over the arguments. Otherwise an empty object means an empty file, and
// an array is read as one byte per element.
std::expected<std::vector<std::uint8_t>, std::string> file_bytes(const commands::InvokeRequest& request) {
  if (!request.body.empty()) return request.body;
  const auto& args = request.args;
  // An empty raw body arrives as no arguments at all: an empty file.
  if (args.is_object() && args.empty()) return std::vector<std::uint8_t>();
  if (!args.is_array()) return std::unexpected(std::string("no file was given"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(args.size());
  for (const auto& element : args) {
    // Floating-point elements are refused even when whole: 65 passes, 65.0 does not.
    if (!element.is_number_integer() && !element.is_number_unsigned())
      return std::unexpected(std::string("the file came garbled"));
    auto value = element.get<long long>();
    // One bad element rejects the whole file; without the check, 256 would be stored as 0.
    // Unsigned values too large for long long turn negative and are caught here too.
    if (value < 0 || value > 255) return std::unexpected(std::string("the file came garbled"));
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::optional<fs::path> downloads_folder() {
  auto folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty()) return std::nullopt;
  return fs::path(folder.toStdString());
}

std::optional<fs::path> qt_save_dialog(const std::string& name, const std::optional<fs::path>& folder) {
  QString start = QString::fromStdString(folder ? (*folder / name).string() : name);
  QFileDialog dialog(nullptr, QStringLiteral("Save"), start);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // AnyFile lets the user name a file that does not exist yet.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setObjectName(QStringLiteral("zorv-save-dialog"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return fs::path(dialog.selectedFiles().front().toStdString());
}

std::expected<void, std::string> reveal_in_file_manager(const fs::path& file) {
  std::error_code error;
  // A file deleted since it was saved gets the fixed text; error is set when the check itself
  // failed, for example on a folder that may not be read.
  if (!fs::exists(file, error)) return std::unexpected(error ? error.message() : std::string("No such file or directory"));
  auto absolute = fs::absolute(file, error);
  GError* failure = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure)) {
    auto uri = QUrl::fromLocalFile(QString::fromStdString(absolute.string())).toString(QUrl::FullyEncoded).toStdString();
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // g_variant_new uses up the builder and the call takes over the floating parameters, so
    // neither is freed here. The call gives up after 5000 milliseconds.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &failure);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Reached when there is no session bus or the call failed. Either error is dropped, as the
  // folder is tried next.
  g_clear_error(&failure);
  // No file manager answers on the bus: open the folder instead.
  auto folder = QUrl::fromLocalFile(QString::fromStdString(absolute.parent_path().string()));
  if (!QDesktopServices::openUrl(folder)) return std::unexpected(std::string("the folder could not be opened"));
  return {};
}

void register_commands(commands::Dispatcher& dispatcher, SavingDeps deps) {
  dispatcher.set_body(commands::Command::save_file, [deps](commands::Call& call) {
    auto bytes = file_bytes(call.request);
    // Bad bytes are rejected before the user is asked for a place.
    if (!bytes) return call.responder.reject(bytes.error());
    std::optional<std::string_view> header;
    if (auto it = call.request.headers.find("x-zorv-filename"); it != call.request.headers.end()) header = it->second;
    auto name = suggested_name(header);
    // The dialog runs on the main thread while this task waits for the user.
    std::promise<std::optional<fs::path>> chosen;
    auto choice = chosen.get_future();
    // The references to deps and chosen hold only because this body stays blocked until the
    // promise is set. It must not run on the thread that runs posted work, or the dialog could
    // never open.
    deps.post([&deps, &chosen, name] {
      try {
        chosen.set_value(deps.dialog(name, downloads_folder()));
      } catch (...) {
        chosen.set_exception(std::current_exception());
      }
    });
    std::optional<fs::path> path;
    try {
      // An exception thrown by the dialog is rethrown here and becomes a rejection.
      path = choice.get();
    } catch (const std::exception& e) {
      return call.responder.reject(e.what());
    }
    // Cancelling is not an error: the page gets null.
    if (!path) return call.responder.resolve(nullptr);
    if (auto written = write_file(*path, *bytes); !written) return call.responder.reject(written.error());
    {
      std::lock_guard lock(last_saved().mutex);
      last_saved().path = *path;
    }
    auto file_name = path->filename().string();
    // The page learns the name the user settled on, which may differ from the suggested one.
    call.responder.resolve(file_name.empty() ? name : file_name);
  });
  dispatcher.set_body(commands::Command::reveal_saved, [deps](commands::Call& call) {
    std::optional<fs::path> path;
    {
      // The path is copied so that the lock is not held while the file manager is called.
      std::lock_guard lock(last_saved().mutex);
      path = last_saved().path;
    }
    if (!path) return call.responder.reject("nothing has been saved");
    if (auto shown = deps.reveal(*path); !shown) return call.responder.reject(shown.error());
    call.responder.resolve(nullptr);
  });
}

}  // namespace zorv_lib::saving
