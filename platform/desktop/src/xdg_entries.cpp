/*
 * Writes and removes the per-user files by which a Linux desktop knows the program: an application
 * entry and default handler for a URL scheme, and an autostart entry. Paths come from the XDG base
 * folders, command lines pass through one quoting step, and every write goes through a temporary
 * file. An entry's identifier gives its file name, which is what the later query and removal calls
 * look for, so it must stay the same between calls.
 */
#include "zorv_desktop/xdg_entries.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace zorv_desktop {
namespace fs = std::filesystem;
namespace {

// A value that does not start with "/" is ignored like an unset one. With HOME=/home/u and no
// variable, ".config" gives /home/u/.config.
fs::path xdg_home(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / fallback;
}

std::expected<void, std::string> write_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{} could not be made: {}", path.parent_path().string(), ec.message()));
  auto temporary = path;
  // Appended to the whole name, as in "mimeapps.list.tmp", so the file lies beside its target and
  // the rename stays within one folder. Readers then see the old text or the new, not half of it.
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    // A file that could not be opened is caught here too, since the stream is already in a failed
    // state. The block's end closes it before the rename.
    if (!file.flush()) return std::unexpected(fmt::format("{} could not be written", temporary.string()));
  }
  fs::rename(temporary, path, ec);
  if (ec) return std::unexpected(fmt::format("{} could not be written: {}", path.string(), ec.message()));
  return {};
}

// Quoted only when it must be: xdg-open's own reading of Exec takes plain words literally.
std::string quote(const std::string& arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument must be quoted, or it would vanish from the line. A percent sign is doubled
  // in both forms because Exec reads it as a field code: `50%` becomes `50%%`, and `a $b` becomes
  // `"a \$b"`.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) {
    std::string out;
    for (char c : arg) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  }
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

fs::path xdg_config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
fs::path xdg_data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }

std::string exec_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote(program);
  for (const auto& arg : args) line += " " + quote(arg);
  return line;
}

std::expected<void, std::string> register_url_scheme(const DesktopEntry& entry, const std::string& scheme) {
  std::string mime = "x-scheme-handler/" + scheme;
  auto file = entry.identifier + ".desktop";
  auto text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={};\n",
      entry.name, exec_line(entry.exec, {}), mime);
  // The entry comes first, so that the default set below does not name a file that failed to be
  // written.
  if (auto written = write_file(xdg_data_home() / "applications" / file, text); !written) return written;

  // Make the entry the scheme's default, keeping every other line of mimeapps.list.
  auto list_path = xdg_config_home() / "mimeapps.list";
  // A list that does not exist reads as empty and is then created with just this section.
  std::ifstream in(list_path);
  std::stringstream old;
  if (in) old << in.rdbuf();
  std::string line, out, section;
  bool placed = false, has_section = false;
  std::istringstream lines(old.str());
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      // The next header ends the section, so the new line goes in just before it, as the section's
      // last.
      if (section == "[Default Applications]" && !placed) {
        out += fmt::format("{}={}\n", mime, file);
        placed = true;
      }
      section = line;
      has_section |= line == "[Default Applications]";
    } else if (section == "[Default Applications]" && line.starts_with(mime + "=")) {
      // The scheme's earlier default is dropped, so registering twice leaves one line.
      continue;
    }
    out += line + "\n";
  }
  // Reached when the section is the last in the file, where appending still lands inside it, or
  // when there is none yet.
  if (!placed) {
    if (!has_section) out += "[Default Applications]\n";
    out += fmt::format("{}={}\n", mime, file);
  }
  return write_file(list_path, out);
}

namespace {

// mimeapps.list without the default line of `mime` (when it names `file`, or any when empty).
std::string without_default(const std::string& text, const std::string& mime, const std::string& file) {
  std::string line, out, section;
  std::istringstream lines(text);
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) section = line;
    else if (section == "[Default Applications]" && line.starts_with(mime + "=") &&
             (file.empty() || line == mime + "=" + file))
      continue;
    // Every kept line gets a newline, even a last line that had none, so the result can differ
    // from `text` with no default removed.
    out += line + "\n";
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

}  // namespace

bool url_scheme_registered(const std::string& identifier, const std::string& scheme) {
  auto mime = "x-scheme-handler/" + scheme;
  auto text = read_text(xdg_config_home() / "mimeapps.list");
  // Both sides are rebuilt the same way, so a missing final newline makes no difference. "-"
  // stands for a file name no entry has; the sides differ only if this program's line was there.
  return without_default(text, mime, identifier + ".desktop") != without_default(text, mime, "-") ;
}

std::expected<void, std::string> unregister_url_scheme(const std::string& identifier, const std::string& scheme) {
  auto path = xdg_config_home() / "mimeapps.list";
  auto text = read_text(path);
  auto changed = without_default(text, "x-scheme-handler/" + scheme, identifier + ".desktop");
  // Nothing to remove is a success and leaves the disk untouched.
  if (changed == text) return {};
  return write_file(path, changed);
}

std::expected<void, std::string> autostart_enable(const DesktopEntry& entry, const std::vector<std::string>& args) {
  auto text = fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
                          entry.name, exec_line(entry.exec, args));
  return write_file(xdg_config_home() / "autostart" / (entry.identifier + ".desktop"), text);
}

std::expected<void, std::string> autostart_disable(const std::string& identifier) {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(xdg_config_home() / "autostart" / (identifier + ".desktop"), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Only the file's presence counts, not its contents; a failed lookup reads as false.
bool autostart_enabled(const std::string& identifier) {
  std::error_code ec;
  return fs::exists(xdg_config_home() / "autostart" / (identifier + ".desktop"), ec);
}

}  // namespace zorv_desktop
