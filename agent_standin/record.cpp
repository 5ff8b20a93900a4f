// Formatting of the delivery records.
#include "record.h"

#include <cstdio>
#include <ctime>

namespace qrl_agent {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  // C0 and C1 could begin only overlong forms, and F5 and above would pass U+10FFFF, so none of
  // them is a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Tested before the loop, so that a sequence cut off at the end is not read past the view.
  if (i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return n;
}

void append_u00(std::string &out, uint8_t b) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "\\u%04x", b);
  out += buf;
}

} // namespace

// Valid UTF-8 is copied as it is and every other awkward byte is escaped, so any input, even an
// empty one, gives a valid JSON string with its quotes.
std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (const size_t n = b >= 0x80 ? utf8_sequence(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Control characters, DEL, and bytes that are not UTF-8.
      append_u00(out, b);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

std::string utc_time(int64_t ms, bool with_ms) {
  // Rounds down for times before 1970 too, so rest stays between 0 and 999: -1 ms gives (-1 - 999)
  // / 1000 = -1 second and rest 999, where plain division would give 0 and -1.
  const auto secs =
      static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto rest = static_cast<int>(ms - (static_cast<int64_t>(secs) * 1000));
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  if (with_ms) {
    (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec, rest);
  } else {
    (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec);
  }
  return buf;
}

// Builds the record with its newline in one string, so that the caller can write it in a single
// call. The client name is the one field that goes through json_string.
std::string json_line(const DeliveryRecord &r) {
  std::string out = "{\"seq\":" + std::to_string(r.seq);
  out += ",\"time\":\"" + utc_time(r.time_ms, true) + "\"";
  out += ",\"client\":" + json_string(r.client);
  out += ",\"authtime\":" + std::to_string(r.authtime);
  out += ",\"endtime\":" + std::to_string(r.endtime);
  out += ",\"pac_size\":" + std::to_string(r.pac_size);
  out += std::string(",\"pac_parses\":") + (r.pac_parses ? "true" : "false");
  out += ",\"buffer_types\":[";
  for (size_t i = 0; i < r.buffer_types.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += std::to_string(r.buffer_types[i]);
  }
  out += "],\"sha256\":\"" + r.sha256 + "\"";
  out += ",\"peer_pid\":" + std::to_string(r.peer_pid);
  out += ",\"peer_uid\":" + std::to_string(r.peer_uid);
  out += "}\n";
  return out;
}

// The line for people. The client name is escaped here too, so a newline or control character in
// it cannot break up the line.
std::string text_line(const DeliveryRecord &r) {
  std::string types;
  for (size_t i = 0; i < r.buffer_types.size(); ++i) {
    types += (i > 0 ? "," : "") + std::to_string(r.buffer_types[i]);
  }
  // The times are widened to 64 bits before they are multiplied by 1000, because present-day
  // seconds in milliseconds do not fit 32 bits.
  std::string out = "qrl_standin_agent: delivery " + std::to_string(r.seq) +
                    ": client " + json_string(r.client) + ", authtime " +
                    utc_time(int64_t{r.authtime} * 1000, false) + ", endtime " +
                    utc_time(int64_t{r.endtime} * 1000, false) + ", PAC " +
                    std::to_string(r.pac_size) + " bytes, ";
  out += r.pac_parses ? "buffers " + (types.empty() ? "none" : types)
                      : std::string("does not parse");
  // The first 16 characters of the digest are enough to find the record; json_line writes it
  // whole.
  out += ", sha256 " + r.sha256.substr(0, 16) + "..., from pid " +
         std::to_string(r.peer_pid) + " uid " + std::to_string(r.peer_uid) +
         "\n";
  return out;
}

} // namespace qrl_agent
