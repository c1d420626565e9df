/*
 * Reads a session description line by line into one record for each media section, and uses the
 * records of an offer to add simulcast acceptance to an answer. Both functions split their text
 * with the same helper. Offer and answer sections are matched by mid, not by position.
 */
#include "media/sdp_sections.h"

#include <algorithm>

namespace livekit_test::media {

namespace {

// The returned views point into `text`, which must outlive them. Both "\n" and "\r\n" endings are
// accepted, and a final newline adds no empty line at the end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<SdpSection> sdp_sections(std::string_view sdp) {
  std::vector<SdpSection> out;
  for (auto line : lines_of(sdp)) {
    if (line.starts_with("m=")) {
      SdpSection s;
      auto rest = line.substr(2);
      auto space = rest.find(' ');
      s.kind = std::string(rest.substr(0, space));
      // For "m=video 0 UDP/TLS/RTP/SAVPF 96" the text after the first space starts with "0 ", so
      // the section is rejected; with port 9 it is not.
      if (space != std::string_view::npos) s.rejected = rest.substr(space + 1).starts_with("0 ");
      // SDP treats a section without a direction line as sendrecv; a later direction line
      // overwrites this.
      s.direction = "sendrecv";
      out.push_back(std::move(s));
      continue;
    }
    // Lines before the first "m=" belong to the session, and there is no section yet to store them
    // in.
    if (out.empty()) continue;
    auto& s = out.back();
    if (line.starts_with("a=mid:")) {
      s.mid = std::string(line.substr(6));
    } else if (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive") {
      s.direction = std::string(line.substr(2));
    } else if (line.starts_with("a=rid:")) {
      auto rest = line.substr(6);
      auto space = rest.find(' ');
      if (space != std::string_view::npos && rest.substr(space + 1).starts_with("send"))
        s.send_rids.emplace_back(rest.substr(0, space));
    }
  }
  return out;
}

std::string accept_simulcast(std::string_view answer, const std::vector<SdpSection>& offer) {
  std::string out;
  std::vector<std::string> extra;  // lines to add at the end of the current section
  bool has_simulcast = false;
  // Runs when the next section starts and once after the loop, so the added lines land at the end
  // of the section they belong to. A section that already has a simulcast line gets nothing added.
  auto flush = [&] {
    if (!has_simulcast)
      for (auto& l : extra) out += l + "\r\n";
    extra.clear();
    has_simulcast = false;
  };
  for (auto line : lines_of(answer)) {
    if (line.starts_with("m=")) flush();
    if (line.starts_with("a=simulcast:")) has_simulcast = true;
    if (line.starts_with("a=mid:")) {
      std::string mid(line.substr(6));
      auto it = std::find_if(offer.begin(), offer.end(), [&](const SdpSection& s) { return s.mid == mid; });
      // A single rid is no simulcast and is left alone. Offered rids q, h and f give three
      // "a=rid:... recv" lines and "a=simulcast:recv q;h;f".
      if (it != offer.end() && it->send_rids.size() > 1 && !it->rejected) {
        std::string ids;
        for (auto& rid : it->send_rids) {
          extra.push_back("a=rid:" + rid + " recv");
          ids += (ids.empty() ? "" : ";") + rid;
        }
        extra.push_back("a=simulcast:recv " + ids);
      }
    }
    out += std::string(line) + "\r\n";
  }
  flush();
  return out;
}

}  // namespace livekit_test::media
