// Running qrl-pac-check (QRL_CHECK_TOOL) as a child for the --login tests,
// and its output by check name.
#ifndef QRL_E2E_CHECK_LOGIN_RUN_H
#define QRL_E2E_CHECK_LOGIN_RUN_H

#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace qrl_e2e {

// One line of the check's output: its status word and what follows the
// check's name.
struct CheckLine {
  std::string status; // ok, FAIL or skip; empty when the line is missing
  std::string text;
};

struct CheckRun {
  CommandResult run;
  std::map<std::string, CheckLine> lines; // by check name

  int exit_code() const {
    return run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status)
                                                    : -1;
  }
  CheckLine line(const std::string &check) const {
    const auto it = lines.find(check);
    return it == lines.end() ? CheckLine{} : it->second;
  }
};

// Runs the check with args (after prefix, e.g. a command that changes the
// user).
inline CheckRun run_check_tool(const std::vector<std::string> &args,
                               const std::vector<std::string> &prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.emplace_back(QRL_CHECK_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  CheckRun r;
  r.run = run_command(argv, "", 120000);
  std::istringstream in(r.run.output);
  for (std::string text; std::getline(in, text);) {
    const size_t space = text.find(' ');
    const std::string status = text.substr(0, space);
    if (space == std::string::npos ||
        (status != "ok" && status != "FAIL" && status != "skip"))
      continue;
    const size_t start = text.find_first_not_of(' ', space);
    const size_t colon = text.find(": ", start);
    if (colon == std::string::npos)
      continue;
    r.lines[text.substr(start, colon - start)] = {status,
                                                  text.substr(colon + 2)};
  }
  return r;
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

} // namespace qrl_e2e

#endif
