// --prometheus FILE: the findings as a node exporter textfile, written
// whole or not at all (write_atomically), so that the textfile collector
// never reads half a run:
//
//   qrl_pac_check_result              0 ok, 1 warn, 2 FAIL
//   qrl_pac_check_findings{check,status}  findings of each check by status
//                                     (every status of every check that
//                                     ran, zeros included)
//   qrl_pac_check_last_run_timestamp_seconds
//   qrl_pac_check_info{version}       1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "check_render.h"
#include "qrl_posix.h"

namespace qrl_check {
namespace {

// A label value as the text format takes it: backslash, quote and newline
// escaped.
std::string label(const std::string &s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

} // namespace

std::string render_prometheus(const Run &run, const std::vector<Finding> &all) {
  constexpr Status kStatuses[] = {Status::ok, Status::warn, Status::fail,
                                  Status::skip};
  std::vector<std::string> order; // checks in the order they first reported
  std::map<std::string, std::map<Status, int>> counts;
  for (const Finding &f : all) {
    if (counts.find(f.check) == counts.end())
      order.push_back(f.check);
    ++counts[f.check][f.status];
  }
  std::string out =
      "# HELP qrl_pac_check_result The result of the last qrl-pac-check run: "
      "0 ok, 1 warn, 2 FAIL.\n"
      "# TYPE qrl_pac_check_result gauge\n"
      "qrl_pac_check_result " +
      std::to_string(run.result == Status::fail   ? 2
                     : run.result == Status::warn ? 1
                                                  : 0) +
      "\n"
      "# HELP qrl_pac_check_findings The findings of the last run, by check "
      "and status.\n"
      "# TYPE qrl_pac_check_findings gauge\n";
  for (const auto &check : order)
    for (const Status s : kStatuses)
      out += "qrl_pac_check_findings{check=\"" + label(check) + "\",status=\"" +
             status_word(s) + "\"} " + std::to_string(counts[check][s]) + "\n";
  out += "# HELP qrl_pac_check_last_run_timestamp_seconds When the last run "
         "ended, in seconds since the epoch.\n"
         "# TYPE qrl_pac_check_last_run_timestamp_seconds gauge\n"
         "qrl_pac_check_last_run_timestamp_seconds " +
         std::to_string(static_cast<long long>(run.time)) +
         "\n"
         "# HELP qrl_pac_check_info The version of qrl-pac-check that ran.\n"
         "# TYPE qrl_pac_check_info gauge\n"
         "qrl_pac_check_info{version=\"" +
         label(run.version) + "\"} 1\n";
  return out;
}

std::string write_atomically(const std::string &path, const std::string &text,
                             mode_t mode) {
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty())
    return path + " names a directory, not a file";
  // ".NAME.XXXXXX": hidden, and not ending in .prom while it is written.
  std::string temp = dir + "/." + base + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return "cannot create a file in " + dir + " (" +
           qrl_posix::errno_text(errno) + ")";
  const bool written =
      fchmod(fd, mode) == 0 && qrl_posix::write_all(fd, text) && fsync(fd) == 0;
  const int e = errno;
  if (close(fd) != 0 || !written) {
    (void)unlink(temp.c_str());
    return "cannot write " + temp + " (" + qrl_posix::errno_text(e) + ")";
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int re = errno;
    (void)unlink(temp.c_str());
    return "cannot rename " + temp + " to " + path + " (" +
           qrl_posix::errno_text(re) + ")";
  }
  return "";
}

} // namespace qrl_check
