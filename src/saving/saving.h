// Saving a file the web application hands over: the system's save dialog in the Downloads
// folder with the name filled in, then the file written where the user chose; and showing
// the last saved file in the file manager.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.h"

namespace zorv_lib::saving {

// The file's bytes from the command's body: raw bytes, or a JSON array of bytes.
std::expected<std::vector<std::uint8_t>, std::string> file_bytes(const commands::InvokeRequest& request);

// The name suggested for the header "x-zorv-filename" (percent-encoded), "Zorv" when none.
std::string suggested_name(std::optional<std::string_view> header);

// The user's choice in the save dialog; nothing when cancelled. Runs on the main thread.
using SaveDialog = std::function<std::optional<std::filesystem::path>(const std::string& name,
                                                                      const std::optional<std::filesystem::path>& folder)>;
// Shows `file` selected in its folder; the error text on failure. Runs on the main thread.
using Reveal = std::function<std::expected<void, std::string>(const std::filesystem::path& file)>;
using PostToMain = std::function<void(std::function<void()>)>;

// The Qt save dialog.
std::optional<std::filesystem::path> qt_save_dialog(const std::string& name,
                                                    const std::optional<std::filesystem::path>& folder);
// The freedesktop file manager over D-Bus, else the folder opened with the system's handler.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file);

// The user's Downloads folder, when it resolves.
std::optional<std::filesystem::path> downloads_folder();

struct SavingDeps {
  PostToMain post;
  SaveDialog dialog = qt_save_dialog;
  Reveal reveal = reveal_in_file_manager;
};

// The bodies of save_file and reveal_saved.
void register_commands(commands::Dispatcher& dispatcher, SavingDeps deps);

}  // namespace zorv_lib::saving
