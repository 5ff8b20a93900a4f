// How qrl-pac-check prints its findings, and the small text helpers its
// checks share.
//
// A finding is one line that starts with its status word (ok, FAIL, warn,
// skip), the check's name and a short statement; what to do follows on a
// line of its own, indented. On a terminal (or with --wrap) everything is
// wrapped at about 100 columns, continuation lines indented; piped, each
// finding's statement stays on one line, so `grep '^FAIL'` shows it whole.
//
// Every finding is also kept, with its subjects, in one list (findings())
// that the other renderings read once the checks are done: --json
// (check_render_json.cpp), --prometheus (check_render_prometheus.cpp) and
// --nagios (check_render_nagios.cpp).
//
// The check runs as root on bytes others chose: paths, file and process
// names, command lines, configuration values, what a child printed. A
// check passes them to report() as they are; report() (and every other line
// the command prints) shows them through escaped(), so that no byte from
// the host can move the cursor, clear or hide what was printed, or forge a
// line of its own.
#ifndef QRL_CHECK_REPORT_H
#define QRL_CHECK_REPORT_H

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrl_check {

enum class Status { ok, fail, warn, skip };

// "ok", "FAIL", "warn" or "skip": the word the text and the JSON give.
const char *status_word(Status status);

// What a finding is about, as fields a program can act on: the files, the
// users, the processes and the systemd units (a process's service).
struct Subjects {
  std::vector<std::string> paths;
  std::vector<std::string> users;
  std::vector<long> pids;
  std::vector<std::string> units;
};

inline Subjects about_paths(std::vector<std::string> paths) {
  Subjects s;
  s.paths = std::move(paths);
  return s;
}
inline Subjects about_users(std::vector<std::string> users) {
  Subjects s;
  s.users = std::move(users);
  return s;
}

struct Finding {
  Status status;
  std::string check;
  std::string statement;
  std::string advice;
  Subjects subjects;
};

// How report() prints each finding as it is made: wrapped at 100 columns,
// each statement on one line, or not at all (the findings are rendered
// once the checks are done). Wrapped when standard output is a terminal
// until this is called.
enum class TextOutput { wrapped, one_line, none };
void set_text_output(TextOutput output);
TextOutput text_output();

// Records one finding and prints it: "STATUS CHECK: STATEMENT", then
// "what to do: ADVICE" beneath it when advice is not empty.
void report(Status status, const std::string &check,
            const std::string &statement, const std::string &advice = "",
            Subjects subjects = {});

// Adds text to the statement of check's next finding (what a child that
// check ran printed, or left behind).
void add_to_next_finding(const std::string &check, const std::string &text);

// Every finding so far, in the order they were made.
const std::vector<Finding> &findings();
int failure_count();
int warning_count();

// Prints "wait CHECK: STATEMENT" at once: what a check waits for (an
// exchange with a KDC), for whoever watches. Not a finding.
void progress(const std::string &check, const std::string &statement);

// text as a terminal may show it, as `ls -b` and systemd show names: every
// control character (C0, DEL, C1), escape sequence introducer and
// invisible reordering character (bidirectional overrides and isolates)
// and every byte that is not part of valid UTF-8 written as an escape:
// \n, \t, \r, \\ for the backslash itself, \xHH for another byte, \u{HHHH}
// for a character. Printable ASCII and valid printable UTF-8 are kept.
std::string escaped(std::string_view text);

// text broken at spaces into lines of at most width columns (a word longer
// than that stays whole), the first starting at first_column; every line
// after the first starts with indent.
std::string wrap(const std::string &text, size_t width,
                 const std::string &indent, size_t first_column = 0);

std::string octal_mode(mode_t mode);
std::string join(const std::vector<std::string> &parts,
                 const std::string &sep = ", ");
std::string signal_name(int sig);
std::string user_name_of(uid_t uid);
std::vector<std::string> lines_of(const std::string &text);
// "key value" lines into a map (the rest of the line after the first space).
std::map<std::string, std::string> key_values(const std::string &output);
bool all_digits(const std::string &s);

} // namespace qrl_check

#endif
