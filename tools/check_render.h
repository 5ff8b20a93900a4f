// The renderings of qrl-pac-check's findings (check_report.h's findings())
// besides the text report() prints as it goes: a JSON document for programs
// (--json), a node exporter textfile for Prometheus (--prometheus FILE) and
// the Monitoring Plugins status line for Icinga and Nagios (--nagios). Each
// reads the one list of findings; none decides anything of its own.
#ifndef QRL_CHECK_RENDER_H
#define QRL_CHECK_RENDER_H

#include <ctime>
#include <string>
#include <vector>

#include "check_report.h"

namespace qrl_check {

// The JSON document's schema version: raised when a field changes meaning
// or goes away (a new field keeps it). The man page gives the schema.
constexpr int kJsonSchemaVersion = 1;

// The run as a whole: where, which version, when, and its result.
struct Run {
  std::string host;    // the kernel's node name
  std::string version; // of qrl-pac-check (the package's version)
  std::time_t time = 0;
  Status result = Status::ok; // ok, warn (no FAIL) or fail
  int exit_status = 0;        // what the text and JSON runs exit with
  std::string message;        // the text's result line, after "result: "
};

// The run's result from the findings: fail when one failed, warn when one
// warned, ok otherwise.
Status result_of(const std::vector<Finding> &all);

std::string render_json(const Run &run, const std::vector<Finding> &all);
std::string render_prometheus(const Run &run, const std::vector<Finding> &all);
// The status line (no newline) and the exit status the convention gives.
std::string render_nagios(const Run &run, const std::vector<Finding> &all);
int nagios_exit(Status result);
constexpr int kNagiosUnknown = 3;

// Replaces path with text the way a reader never sees half of it: a new
// file beside it (named so that a textfile collector passes over it),
// written, flushed to disk and renamed over path. Empty, or why it failed.
std::string write_atomically(const std::string &path, const std::string &text,
                             mode_t mode = 0644);

} // namespace qrl_check

#endif
