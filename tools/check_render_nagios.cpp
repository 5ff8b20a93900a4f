// --nagios: the Monitoring Plugins convention, for Icinga and Nagios through
// NRPE or SSH: one status line
//
//   QRL_PAC OK|WARNING|CRITICAL - SUMMARY | ok=N warn=N fail=N skip=N
//
// and the exit status 0, 1, 2 (3, UNKNOWN: the check could not run, e.g. a
// usage error). The summary names the failed (or warned) findings' checks
// and the first one's statement; what to do is in the text and JSON.
#include <algorithm>

#include "check_render.h"

namespace qrl_check {

Status result_of(const std::vector<Finding> &all) {
  const auto any = [&](Status s) {
    return std::any_of(all.begin(), all.end(),
                       [s](const Finding &f) { return f.status == s; });
  };
  return any(Status::fail)   ? Status::fail
         : any(Status::warn) ? Status::warn
                             : Status::ok;
}

int nagios_exit(Status result) {
  return result == Status::fail ? 2 : result == Status::warn ? 1 : 0;
}

std::string render_nagios(const Run &run, const std::vector<Finding> &all) {
  int counts[4] = {0, 0, 0, 0};
  std::vector<const Finding *> worst;
  for (const Finding &f : all) {
    ++counts[static_cast<int>(f.status)];
    if (f.status == run.result && run.result != Status::ok)
      worst.push_back(&f);
  }
  std::string summary;
  if (worst.empty()) {
    summary = run.message;
  } else {
    std::vector<std::string> checks;
    for (const Finding *f : worst)
      if (std::find(checks.begin(), checks.end(), f->check) == checks.end())
        checks.push_back(f->check);
    summary = std::to_string(worst.size()) + " " + status_word(run.result) +
              " (" + join(checks) + "): " + worst.front()->check + ": " +
              worst.front()->statement;
  }
  // One line, and no '|' but the one before the performance data.
  std::replace_if(
      summary.begin(), summary.end(),
      [](char c) { return c == '\n' || c == '\r' || c == '|'; }, ' ');
  const char *word = run.result == Status::fail   ? "CRITICAL"
                     : run.result == Status::warn ? "WARNING"
                                                  : "OK";
  return std::string("QRL_PAC ") + word + " - " + summary +
         " | ok=" + std::to_string(counts[static_cast<int>(Status::ok)]) +
         " warn=" + std::to_string(counts[static_cast<int>(Status::warn)]) +
         " fail=" + std::to_string(counts[static_cast<int>(Status::fail)]) +
         " skip=" + std::to_string(counts[static_cast<int>(Status::skip)]);
}

} // namespace qrl_check
