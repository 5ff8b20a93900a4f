#include "check_report.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace qrl_check {
namespace {

constexpr size_t kWidth = 100;
// Under the status word: continuation lines start below the check's name.
const std::string kIndent(5, ' ');

std::vector<Finding> all_findings;
TextOutput output =
    isatty(STDOUT_FILENO) != 0 ? TextOutput::wrapped : TextOutput::one_line;

} // namespace

const char *status_word(Status status) {
  switch (status) {
  case Status::ok:
    return "ok";
  case Status::fail:
    return "FAIL";
  case Status::warn:
    return "warn";
  case Status::skip:
    return "skip";
  }
  return "?";
}

void set_text_output(TextOutput to) { output = to; }
TextOutput text_output() { return output; }

std::string wrap(const std::string &text, size_t width,
                 const std::string &indent, size_t first_column) {
  std::string out;
  size_t column = first_column;
  std::istringstream words(text);
  bool first = true;
  for (std::string word; words >> word;) {
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + indent;
      column = indent.size();
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

void report(Status status, const std::string &check,
            const std::string &statement, const std::string &advice,
            Subjects subjects) {
  all_findings.push_back(
      {status, check, statement, advice, std::move(subjects)});
  if (output == TextOutput::none)
    return;
  // The status word keeps its padding: the names line up beneath it.
  std::string word = status_word(status);
  word.resize(4, ' ');
  const size_t width =
      output == TextOutput::wrapped ? kWidth : std::string::npos;
  std::string text =
      word + " " +
      wrap(check + ": " + statement, width, kIndent, kIndent.size());
  if (!advice.empty())
    text += "\n" + kIndent +
            wrap("what to do: " + advice, width, kIndent, kIndent.size());
  (void)std::printf("%s\n", text.c_str());
  (void)std::fflush(stdout);
}

const std::vector<Finding> &findings() { return all_findings; }

int failure_count() {
  return static_cast<int>(
      std::count_if(all_findings.begin(), all_findings.end(),
                    [](const Finding &f) { return f.status == Status::fail; }));
}
int warning_count() {
  return static_cast<int>(
      std::count_if(all_findings.begin(), all_findings.end(),
                    [](const Finding &f) { return f.status == Status::warn; }));
}

std::string octal_mode(mode_t mode) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04o",
                      static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string join(const std::vector<std::string> &parts,
                 const std::string &sep) {
  std::string all;
  for (const auto &p : parts)
    all += (all.empty() ? "" : sep) + p;
  return all;
}

std::string signal_name(int sig) {
  const char *abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev)
                           : "signal " + std::to_string(sig);
}

std::string user_name_of(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name)
                       : "uid " + std::to_string(uid);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

std::map<std::string, std::string> key_values(const std::string &output) {
  std::map<std::string, std::string> kv;
  for (const auto &l : lines_of(output)) {
    const size_t space = l.find(' ');
    kv[l.substr(0, space)] =
        space == std::string::npos ? "" : l.substr(space + 1);
  }
  return kv;
}

bool all_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace qrl_check
