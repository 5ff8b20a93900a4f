// --json: the findings as one JSON document (schema in qrl-pac-check(8)):
//
//   {"schema_version": 1, "host": ..., "version": ..., "time": ...,
//    "findings": [{"check", "status", "subjects": {"paths", "users",
//                  "pids", "units"}, "message", "advice"}, ...],
//    "result": {"status", "exit_status", "message", "counts"}}
//
// Text the check takes from the host may hold any bytes. Every string is
// given as the text shows it (escaped(), check_report.h): control
// characters, escape sequences and bytes that are not valid UTF-8 written
// as \xHH, \u{HHHH}, \n and the like, a backslash doubled. So the document
// always parses, a program or a play that shows a message shows nothing a
// terminal acts on, and each string is the text's, byte for byte.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "check_render.h"
#include "check_report.h"

namespace qrl_check {
namespace {

nlohmann::ordered_json strings(const std::vector<std::string> &all) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto &s : all)
    a.push_back(escaped(s));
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
        {"check", escaped(f.check)},
        {"status", status_word(f.status)},
        {"subjects",
         {{"paths", strings(f.subjects.paths)},
          {"users", strings(f.subjects.users)},
          {"pids", f.subjects.pids},
          {"units", strings(f.subjects.units)}}},
        {"message", escaped(f.statement)},
        {"advice", escaped(f.advice)},
    });
  }
  const nlohmann::ordered_json doc = {
      {"schema_version", kJsonSchemaVersion},
      {"host", escaped(run.host)},
      {"version", run.version},
      {"time", utc(run.time)},
      {"findings", findings},
      {"result",
       {{"status", status_word(run.result)},
        {"exit_status", run.exit_status},
        {"message", escaped(run.message)},
        {"counts", counts}}},
  };
  return doc.dump(2) + "\n";
}

} // namespace qrl_check
