// --json: the findings as one JSON document (schema in qrl-pac-check(8)):
//
//   {"schema_version": 1, "host": ..., "version": ..., "time": ...,
//    "findings": [{"check", "status", "subjects": {"paths", "users",
//                  "pids", "units"}, "message", "advice"}, ...],
//    "result": {"status", "exit_status", "message", "counts"}}
//
// Text the check takes from the host may hold any bytes; JSON strings are
// UTF-8, so a byte that is not part of valid UTF-8 is written as the four
// characters \xNN, and the document always parses.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "check_render.h"

namespace qrl_check {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string &s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (c < 0x80)
    return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2, min = 0x80, cp = c & 0x1fU;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, min = 0x800, cp = c & 0x0fU;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, cp = c & 0x07U;
  } else {
    return 0;
  }
  if (i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80)
      return 0;
    cp = (cp << 6) | (b(i + k) & 0x3fU);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

std::string valid_utf8(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_length(s, i);
    if (n == 0) {
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\x%02x",
                          static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

nlohmann::ordered_json strings(const std::vector<std::string> &all) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto &s : all)
    a.push_back(valid_utf8(s));
  return a;
}

std::string utc(std::time_t t) {
  std::tm tm{};
  char buf[32] = "";
  if (gmtime_r(&t, &tm) != nullptr)
    (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

} // namespace

std::string render_json(const Run &run, const std::vector<Finding> &all) {
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  nlohmann::ordered_json counts = {
      {"ok", 0}, {"warn", 0}, {"FAIL", 0}, {"skip", 0}};
  for (const Finding &f : all) {
    counts[status_word(f.status)] =
        counts[status_word(f.status)].get<int>() + 1;
    findings.push_back({
        {"check", valid_utf8(f.check)},
        {"status", status_word(f.status)},
        {"subjects",
         {{"paths", strings(f.subjects.paths)},
          {"users", strings(f.subjects.users)},
          {"pids", f.subjects.pids},
          {"units", strings(f.subjects.units)}}},
        {"message", valid_utf8(f.statement)},
        {"advice", valid_utf8(f.advice)},
    });
  }
  const nlohmann::ordered_json doc = {
      {"schema_version", kJsonSchemaVersion},
      {"host", valid_utf8(run.host)},
      {"version", run.version},
      {"time", utc(run.time)},
      {"findings", findings},
      {"result",
       {{"status", status_word(run.result)},
        {"exit_status", run.exit_status},
        {"message", valid_utf8(run.message)},
        {"counts", counts}}},
  };
  return doc.dump(2) + "\n";
}

} // namespace qrl_check
