// Formatting of the delivery records.
#include "record.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace qrl_agent {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    return 1;
  }
  size_t n = 0;
  uint32_t cp = 0;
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
  if (i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return n;
}

// s with each byte that is not part of valid UTF-8 replaced by the
// character of the same number (byte 0xFF becomes U+00FF), so that each
// byte of a name still shows in its record. nlohmann's serializer cannot
// keep such bytes: its strict handler throws, and its replace (U+FFFD) and
// ignore handlers lose them.
std::string utf8_keeping_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = utf8_sequence(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      const auto b = static_cast<uint8_t>(s[i++]);
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Compact, ASCII only: every character from U+007F up is written as
// \uXXXX, so the bytes that are not UTF-8 keep their \u00XX form. Strict:
// after utf8_keeping_bytes nothing can be invalid, and if it were, an
// exception is better than a name silently changed.
std::string dump(const nlohmann::ordered_json &j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
}

} // namespace

std::string json_string(std::string_view s) {
  return dump(nlohmann::ordered_json(utf8_keeping_bytes(s)));
}

std::string utc_time(int64_t ms, bool with_ms) {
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

std::string json_line(const DeliveryRecord &r) {
  nlohmann::ordered_json j;
  j["seq"] = r.seq;
  j["time"] = utc_time(r.time_ms, true);
  j["client"] = utf8_keeping_bytes(r.client);
  j["authtime"] = r.authtime;
  j["endtime"] = r.endtime;
  j["pac_size"] = r.pac_size;
  j["pac_parses"] = r.pac_parses;
  j["buffer_types"] = r.buffer_types;
  j["sha256"] = r.sha256;
  j["peer_pid"] = r.peer_pid;
  j["peer_uid"] = r.peer_uid;
  if (r.pac_saved.has_value()) {
    j["pac_saved"] = *r.pac_saved;
  }
  return dump(j) + "\n";
}

std::string text_line(const DeliveryRecord &r) {
  std::string types;
  for (size_t i = 0; i < r.buffer_types.size(); ++i) {
    types += (i > 0 ? "," : "") + std::to_string(r.buffer_types[i]);
  }
  std::string out = "qrl_standin_agent: delivery " + std::to_string(r.seq) +
                    ": client " + json_string(r.client) + ", authtime " +
                    utc_time(int64_t{r.authtime} * 1000, false) + ", endtime " +
                    utc_time(int64_t{r.endtime} * 1000, false) + ", PAC " +
                    std::to_string(r.pac_size) + " bytes, ";
  out += r.pac_parses ? "buffers " + (types.empty() ? "none" : types)
                      : std::string("does not parse");
  out += ", sha256 " + r.sha256.substr(0, 16) + "..., from pid " +
         std::to_string(r.peer_pid) + " uid " + std::to_string(r.peer_uid);
  if (r.pac_saved.has_value() && !*r.pac_saved) {
    out += " (no copy of the PAC: it could not be written)";
  }
  out += "\n";
  return out;
}

} // namespace qrl_agent
