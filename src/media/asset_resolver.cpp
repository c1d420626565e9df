#include "media/asset_resolver.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "assets/assets.h"
#include "lib/log.h"
#include "media/sniffer.h"

namespace zorv_lib::media {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    // One replacement per maximal invalid prefix, as UTF-8 decoders conventionally do.
    std::size_t valid = 1;
    if (len && i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      valid = 2;
      while (valid < len && i + valid < n && s[i + valid] >= 0x80 && s[i + valid] <= 0xBF) ++valid;
    }
    if (len && valid == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += valid == len ? len : valid;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return utf8_lossy(raw);
}

std::string asset_key(std::string_view candidate) {
  std::string key;
  std::size_t start = 0;
  while (start <= candidate.size()) {
    std::size_t end = candidate.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = candidate.size();
    std::string_view part = candidate.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  return key;
}

namespace {

// One table entry as served: its decompressed bytes (in memory or as a file) and the type
// judged from them and the key.
struct CachedEntry {
  SharedBytes bytes;
  std::string content_type;
  std::shared_ptr<const BodyFile> file;
};

// Below this, one gathered write of head and body costs less than a second system call.
constexpr std::size_t kSmallestSentAsFile = 64 * 1024;

// Entries by key. A key's first request decompresses it under the key's own lock, so
// concurrent first requests for a large file wait for one decompression instead of making
// one each; keys that do not exist are not kept (request paths are unbounded).
class EntryCache {
 public:
  explicit EntryCache(AssetLookup lookup) : lookup_(std::move(lookup)) {}

  std::shared_ptr<const CachedEntry> get(const std::string& key) {
    std::shared_ptr<Slot> slot;
    {
      std::shared_lock lock(mutex_);
      if (auto it = slots_.find(key); it != slots_.end()) slot = it->second;
    }
    if (slot && slot->filled.load(std::memory_order_acquire)) return slot->entry;
    if (!slot) {
      std::unique_lock lock(mutex_);
      auto& held = slots_[key];
      if (!held) held = std::make_shared<Slot>();
      slot = held;
    }
    std::lock_guard fill(slot->mutex);
    if (slot->filled) return slot->entry;
    auto bytes = lookup_(key);
    if (!bytes) {
      std::unique_lock lock(mutex_);
      if (auto it = slots_.find(key); it != slots_.end() && it->second == slot) slots_.erase(it);
      return nullptr;
    }
    auto entry = std::make_shared<CachedEntry>();
    std::optional<std::string_view> sniffed;
    if (!ends_with(key, ".svg")) sniffed = sniff_media_type(*bytes);
    entry->content_type = sniffed && *sniffed != "text/plain" ? std::string(*sniffed)
                                                               : std::string(media_type_by_extension(key));
    // A large entry is kept only as its file: the module and the scripts would otherwise stay
    // in memory twice, for the whole run.
    if (bytes->size() >= kSmallestSentAsFile && !ends_with(key, ".html")) entry->file = BodyFile::make(*bytes);
    if (!entry->file) entry->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    slot->entry = std::move(entry);
    slot->filled.store(true, std::memory_order_release);
    return slot->entry;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::atomic<bool> filled{false};
    std::shared_ptr<const CachedEntry> entry;
  };
  AssetLookup lookup_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace

AssetResolver make_asset_resolver(AssetLookup lookup, CspForPage csp) {
  auto cache = std::make_shared<EntryCache>(std::move(lookup));
  return [cache, csp = std::move(csp)](std::string_view request_path) -> std::optional<Asset> {
    std::string_view trimmed = request_path;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string path = percent_decode_lossy(trimmed);
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
      std::string key = asset_key(candidate);
      auto entry = cache->get(key);
      if (!entry) {
        log("zorv_lib::media")->debug("asset {} not found", key);
        continue;
      }
      // The type belongs to the file actually served: the index fallback for "/x.wasm" is HTML.
      Asset asset{
          .bytes = entry->bytes, .content_type = entry->content_type, .csp = std::nullopt, .key = key, .file = entry->file};
      if (ends_with(key, ".html") && csp) {
        auto page = std::make_shared<std::vector<std::uint8_t>>(*entry->bytes);
        asset.csp = csp(key, *page);
        asset.bytes = std::move(page);
      }
      return asset;
    }
    return std::nullopt;
  };
}

AssetResolver embedded_asset_resolver(CspForPage csp) {
  return make_asset_resolver([](std::string_view key) { return assets::asset_get(key); }, std::move(csp));
}

}  // namespace zorv_lib::media
