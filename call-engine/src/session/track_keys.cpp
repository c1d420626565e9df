/*
 * Builds the table keys by nesting: a track key begins with its participant's prefix, which begins
 * with its room's prefix, so an erase by prefix and a lookup by key agree byte for byte.
 */
#include "session/track_keys.h"

namespace zorv_call::session {

namespace {

void append_part(std::string& out, std::string_view part) {
  for (char c : part) {
    if (c == '%')
      out += "%25";
    else if (c == '/')
      out += "%2F";
    else
      out += c;
  }
}

}  // namespace

std::string room_prefix(std::string_view room) {
  std::string key;
  key.reserve(room.size() + 1);
  append_part(key, room);
  key += '/';
  return key;
}

std::string participant_prefix(std::string_view room, std::string_view identity) {
  std::string key = room_prefix(room);
  append_part(key, identity);
  key += '/';
  return key;
}

std::string track_key(std::string_view room, std::string_view identity, std::string_view last) {
  std::string key = participant_prefix(room, identity);
  append_part(key, last);
  return key;
}

// Undoes the escapes in one pass, left to right, so nothing is unescaped twice: a room named
// "a%2F" is stored as "a%252F", and here "%25" gives "%" and the "2F" after it is copied as it is.
std::string readable_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && key.substr(i, 3) == "%2F") {
      out += '/';
      i += 2;
    } else if (key[i] == '%' && key.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

}  // namespace zorv_call::session
