/*
 * Gives two independent guesses at a media type: one from a file's content, one from its path. The
 * content route walks a fixed table in order and returns the type of the first entry whose test
 * accepts the bytes; those tests are built from a few bounds-checked helpers, so short or empty
 * input simply fails to match. The path route only compares text and ends in a default, so it
 * names a type for every path. Nothing here keeps state, and the returned views point at string
 * literals, so they outlive the input.
 */
#include "media/sniffer.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zorv_lib::media {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The length test comes before any iterator is formed, so callers may pass an offset past the end:
// "ustar" at 257 needs 262 bytes, and a shorter file is just no match. The cast matters where char
// is signed, since '\xFF' would be -1 there and never equal the byte 255. An empty magic matches
// any input that reaches the offset.
bool at(Bytes b, std::size_t offset, std::string_view magic) {
  if (b.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), b.begin() + offset,
                    [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
}

// An ISO media file opens with a four-byte box length, then "ftyp", then its major brand at offset
// 8. Only that brand is compared, not the compatible brands listed after it, so twelve bytes are
// enough to decide.
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
  if (!at(b, 4, "ftyp")) return false;
  return std::any_of(brands.begin(), brands.end(), [&](std::string_view brand) { return at(b, 8, brand); });
}

// Skips leading whitespace, then compares case-insensitively.
bool text_starts(Bytes b, std::string_view prefix) {
  // Marks where the text begins; every later comparison is relative to it.
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  // A UTF-8 byte order mark is skipped once, after the whitespace; what follows it must be the
  // prefix itself.
  if (at(b, i, "\xEF\xBB\xBF")) i += 3;
  // Keeps b[i + k] within the input for the whole loop below.
  if (b.size() < i + prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (std::tolower(b[i + k]) != std::tolower(static_cast<unsigned char>(prefix[k]))) return false;
  return true;
}

// Accepts text that opens with one of these tags as a whole tag, not merely as the start of a
// longer name. Several tags are prefixes of others, so a failed ending moves on to the next tag
// instead of giving up: "<br>" matches "<b" but is followed by "r", and is then accepted by "<br".
bool html(Bytes b) {
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<iframe", "<h1",
                               "<div", "<font", "<table", "<a", "<style", "<b", "<p", "<br", "<!--"}) {
    if (!text_starts(b, tag)) continue;
    // Finds the tag's start again, because text_starts reports only whether it matched. Whitespace
    // and mark must be skipped in the same order as there, or the ending would be read from the
    // wrong byte.
    std::size_t i = 0;
    while (i < b.size() && std::isspace(b[i])) ++i;
    if (at(b, i, "\xEF\xBB\xBF")) i += 3;
    // For " <html>" the tag starts at 1 and is 5 long, so the byte examined is number 6, the ">".
    std::size_t after = i + tag.size();
    // A comment opener needs no ending, as any text may follow it. Input that stops right after
    // the tag also counts, and that test must precede the reads of b[after].
    if (tag == "<!--" || after >= b.size() || b[after] == ' ' || b[after] == '>') return true;
  }
  return false;
}

// One table row: a type and the test for it. The test is a plain function pointer, so lambdas used
// here must capture nothing, which also lets the table be constexpr. A magic containing a zero
// byte needs a string_view with an explicit length, because a bare literal is cut at its first
// zero. A hex escape followed by a hex digit must be split into two literals, as in "\x7F" "ELF",
// or the digit joins the escape.
struct Signature {
  std::string_view type;
  bool (*match)(Bytes);
};

// First match wins, so longer or more specific signatures come before shorter ones.
constexpr std::array kSignatures = {
    // executables and libraries
    Signature{"application/wasm", [](Bytes b) { return at(b, 0, std::string_view("\0asm", 4)); }},
    Signature{"application/x-executable", [](Bytes b) { return at(b, 0, "\x7F" "ELF"); }},
    Signature{"application/vnd.microsoft.portable-executable", [](Bytes b) { return at(b, 0, "MZ"); }},
    Signature{"application/x-mach-binary",
              [](Bytes b) {
                // Mach-O magics for 32-bit (CE) and 64-bit (CF) files, each in both byte orders:
                // FE ED FA CE and its reverse CE FA ED FE.
                return at(b, 0, "\xFE\xED\xFA\xCE") || at(b, 0, "\xFE\xED\xFA\xCF") || at(b, 0, "\xCE\xFA\xED\xFE") ||
                       at(b, 0, "\xCF\xFA\xED\xFE");
              }},
    Signature{"application/java", [](Bytes b) { return at(b, 0, "\xCA\xFE\xBA\xBE"); }},
    Signature{"application/vnd.android.dex", [](Bytes b) { return at(b, 0, "dex\n"); }},
    Signature{"application/x-lzip", [](Bytes b) { return at(b, 0, "LZIP"); }},
    Signature{"application/x-shockwave-flash", [](Bytes b) { return at(b, 0, "CWS") || at(b, 0, "FWS"); }},
    Signature{"application/x-x509-ca-cert", [](Bytes b) { return at(b, 0, "-----BEGIN CERTIFICATE-----"); }},
    // images
    Signature{"image/png", [](Bytes b) { return at(b, 0, "\x89PNG\r\n\x1A\n"); }},
    Signature{"image/jpeg", [](Bytes b) { return at(b, 0, "\xFF\xD8\xFF"); }},
    Signature{"image/gif", [](Bytes b) { return at(b, 0, "GIF87a") || at(b, 0, "GIF89a"); }},
    Signature{"image/webp", [](Bytes b) { return at(b, 0, "RIFF") && at(b, 8, "WEBP"); }},
    Signature{"image/bmp", [](Bytes b) { return at(b, 0, "BM") && b.size() > 14; }},
    Signature{"image/tiff",
              [](Bytes b) { return at(b, 0, std::string_view("II*\0", 4)) || at(b, 0, std::string_view("MM\0*", 4)); }},
    Signature{"image/vnd.microsoft.icon", [](Bytes b) { return at(b, 0, std::string_view("\0\0\1\0", 4)); }},
    Signature{"image/x-icon-cursor", [](Bytes b) { return at(b, 0, std::string_view("\0\0\2\0", 4)); }},
    Signature{"image/vnd.adobe.photoshop", [](Bytes b) { return at(b, 0, "8BPS"); }},
    Signature{"image/heif", [](Bytes b) { return ftyp(b, {"heic", "heix", "mif1", "msf1", "hevc"}); }},
    Signature{"image/avif", [](Bytes b) { return ftyp(b, {"avif", "avis"}); }},
    Signature{"image/jxl",
              [](Bytes b) {
                // Either a bare codestream or the container's signature box. The box is 12 bytes:
                // four of length, "JXL " and four more. Without the explicit 12 the view would be
                // empty and match every file.
                return at(b, 0, "\xFF\x0A") || at(b, 0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12));
              }},
    Signature{"image/jp2", [](Bytes b) { return at(b, 0, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }},
    Signature{"image/x-canon-cr2", [](Bytes b) { return at(b, 0, std::string_view("II*\0", 4)) && at(b, 8, "CR"); }},
    Signature{"image/openraster", [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "mimetypeimage/openraster"); }},
    Signature{"image/x-xcf", [](Bytes b) { return at(b, 0, "gimp xcf "); }},
    Signature{"image/vnd.djvu", [](Bytes b) { return at(b, 0, "AT&TFORM") && at(b, 12, "DJV"); }},
    // video
    Signature{"video/mp4", [](Bytes b) { return ftyp(b, {"mp41", "mp42", "isom", "iso2", "avc1", "dash", "mmp4", "MSNV", "M4V "}); }},
    Signature{"video/quicktime", [](Bytes b) { return ftyp(b, {"qt  "}) || at(b, 4, "moov") || at(b, 4, "mdat"); }},
    Signature{"video/3gpp", [](Bytes b) { return ftyp(b, {"3gp4", "3gp5", "3gp6", "3ge6", "3gg6"}); }},
    Signature{"video/webm", [](Bytes b) { return at(b, 0, "\x1A\x45\xDF\xA3") && at(b, 31, "webm"); }},
    Signature{"video/x-matroska", [](Bytes b) { return at(b, 0, "\x1A\x45\xDF\xA3"); }},
    Signature{"video/x-msvideo", [](Bytes b) { return at(b, 0, "RIFF") && at(b, 8, "AVI "); }},
    Signature{"video/x-ms-wmv", [](Bytes b) { return at(b, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    Signature{"video/mpeg", [](Bytes b) { return at(b, 0, std::string_view("\0\0\1\xBA", 4)) || at(b, 0, std::string_view("\0\0\1\xB3", 4)); }},
    Signature{"video/x-flv", [](Bytes b) { return at(b, 0, "FLV\x01"); }},
    // audio
    Signature{"audio/x-m4a", [](Bytes b) { return ftyp(b, {"M4A "}); }},
    Signature{"audio/mpeg", [](Bytes b) { return at(b, 0, "ID3") || at(b, 0, "\xFF\xFB") || at(b, 0, "\xFF\xF3") || at(b, 0, "\xFF\xF2"); }},
    Signature{"audio/ogg", [](Bytes b) { return at(b, 0, "OggS"); }},
    Signature{"audio/x-flac", [](Bytes b) { return at(b, 0, "fLaC"); }},
    Signature{"audio/x-wav", [](Bytes b) { return at(b, 0, "RIFF") && at(b, 8, "WAVE"); }},
    Signature{"audio/x-aiff", [](Bytes b) { return at(b, 0, "FORM") && at(b, 8, "AIFF"); }},
    Signature{"audio/amr", [](Bytes b) { return at(b, 0, "#!AMR"); }},
    Signature{"audio/midi", [](Bytes b) { return at(b, 0, "MThd"); }},
    Signature{"audio/aac", [](Bytes b) { return at(b, 0, "\xFF\xF1") || at(b, 0, "\xFF\xF9"); }},
    Signature{"audio/x-ape", [](Bytes b) { return at(b, 0, "MAC "); }},
    Signature{"audio/x-dsf", [](Bytes b) { return at(b, 0, "DSD "); }},
    // fonts
    Signature{"application/font-woff", [](Bytes b) { return at(b, 0, "wOFF") || at(b, 0, "wOF2"); }},
    Signature{"application/font-sfnt",
              [](Bytes b) { return at(b, 0, std::string_view("\0\1\0\0\0", 5)) || at(b, 0, "OTTO"); }},
    Signature{"application/vnd.ms-fontobject", [](Bytes b) { return b.size() > 35 && at(b, 34, "LP"); }},
    // documents
    Signature{"application/pdf", [](Bytes b) { return at(b, 0, "%PDF"); }},
    Signature{"application/rtf", [](Bytes b) { return at(b, 0, "{\\rtf"); }},
    Signature{"application/postscript", [](Bytes b) { return at(b, 0, "%!"); }},
    Signature{"application/epub+zip", [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "mimetypeapplication/epub+zip"); }},
    Signature{"application/vnd.oasis.opendocument.text",
              [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "mimetypeapplication/vnd.oasis.opendocument.text"); }},
    Signature{"application/vnd.oasis.opendocument.spreadsheet",
              [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "mimetypeapplication/vnd.oasis.opendocument.spreadsheet"); }},
    Signature{"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
              [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "word/"); }},
    Signature{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
              [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "xl/"); }},
    Signature{"application/vnd.openxmlformats-officedocument.presentationml.presentation",
              [](Bytes b) { return at(b, 0, "PK\x03\x04") && at(b, 30, "ppt/"); }},
    Signature{"application/msword", [](Bytes b) { return at(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }},
    // archives
    Signature{"application/zip",
              [](Bytes b) { return at(b, 0, "PK\x03\x04") || at(b, 0, "PK\x05\x06") || at(b, 0, "PK\x07\x08"); }},
    Signature{"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    Signature{"application/vnd.rar", [](Bytes b) { return at(b, 0, "Rar!\x1A\x07"); }},
    Signature{"application/gzip", [](Bytes b) { return at(b, 0, "\x1F\x8B\x08"); }},
    Signature{"application/x-bzip2", [](Bytes b) { return at(b, 0, "BZh"); }},
    Signature{"application/x-7z-compressed", [](Bytes b) { return at(b, 0, "7z\xBC\xAF\x27\x1C"); }},
    Signature{"application/x-xz", [](Bytes b) { return at(b, 0, "\xFD" "7zXZ\0"); }},
    Signature{"application/zstd", [](Bytes b) { return at(b, 0, "\x28\xB5\x2F\xFD"); }},
    Signature{"application/x-unix-archive", [](Bytes b) { return at(b, 0, "!<arch>\n"); }},
    Signature{"application/x-compress", [](Bytes b) { return at(b, 0, "\x1F\xA0") || at(b, 0, "\x1F\x9D"); }},
    Signature{"application/x-rpm", [](Bytes b) { return at(b, 0, "\xED\xAB\xEE\xDB"); }},
    Signature{"application/vnd.ms-cab-compressed", [](Bytes b) { return at(b, 0, "MSCF") || at(b, 0, "ISc("); }},
    Signature{"application/x-apple-diskimage", [](Bytes b) { return at(b, 0, "koly"); }},
    Signature{"application/x-sqlite3", [](Bytes b) { return at(b, 0, std::string_view("SQLite format 3\0", 16)); }},
    Signature{"application/x-nintendo-nes-rom", [](Bytes b) { return at(b, 0, "NES\x1A"); }},
    Signature{"application/x-lz4", [](Bytes b) { return at(b, 0, "\x04\x22\x4D\x18"); }},
    Signature{"application/x-cpio", [](Bytes b) { return at(b, 0, "070707") || at(b, 0, "070701") || at(b, 0, "070702"); }},
    // text formats
    Signature{"text/html", html},
    Signature{"text/xml", [](Bytes b) { return text_starts(b, "<?xml"); }},
    Signature{"text/x-shellscript", [](Bytes b) { return at(b, 0, "#!"); }},
};

}  // namespace

// Returns nothing when no signature fits, which includes empty input.
std::optional<std::string_view> sniff_media_type(std::span<const std::uint8_t> bytes) {
  // Table order decides between overlapping tests. WebM and Matroska share their first four bytes,
  // so WebM, which also wants "webm" at offset 31, is tried first. Likewise the ZIP-based
  // documents, told apart by the first entry's name at offset 30, precede plain ZIP, which takes
  // those that fit none.
  for (const auto& s : kSignatures)
    if (s.match(bytes)) return s.type;
  return std::nullopt;
}

std::string_view media_type_by_extension(std::string_view path) {
  // The search covers the whole string, directories and any query included: "app.js?v=1" yields
  // "js?v=1", which no entry equals. Pass a path without its query.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  // A path ending in "." gives an empty extension, which is in range for substr and matches no
  // entry.
  std::string_view ext = path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  // Stylesheets, scripts and JSON have no signature above, so only their extension can name them.
  // The two routes can also differ: an SVG opening with "<?xml" is text/xml by content but
  // image/svg+xml here.
  static constexpr Entry kTable[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"},
      {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"},
  };
  // The comparison is exact and case-sensitive, so "css" is found and "CSS" gets the default.
  for (const auto& e : kTable)
    if (e.ext == ext) return e.type;
  return "text/html";
}

}  // namespace zorv_lib::media
