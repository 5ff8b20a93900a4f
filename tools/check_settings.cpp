// The check "client library settings": the client library's settings and
// where each came from, and an "environment" warn line when any comes from
// this command's own environment (services started by the init system do
// not have it).
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "check_report.h"
#include "checks.h"

namespace qrl_check {
namespace {

// The stand-in client library's settings (standins/kvex/README.md), read
// from this process's environment as the library reads them at each
// qrlSessionOpen.
Settings read_settings() {
  Settings s;
  s.all = {
      {"QRL_KVEX_SOCKET", "socket", "/run/quorral/kvex.sock", "", "", false},
      {"QRL_KVEX_TIMEOUT_MS", "deadline", "250", "", "", false},
      {"QRL_KVEX_AGENT_USER", "agent user", "root", "", "", false}};
  for (Setting &v : s.all) {
    const char *env = std::getenv(v.variable);
    v.value = v.fallback;
    v.source = "the client library's default";
    if (env == nullptr)
      continue;
    v.from_environment = true;
    const std::string text = env;
    bool valid = !text.empty();
    if (std::string(v.variable) == "QRL_KVEX_TIMEOUT_MS")
      valid = all_digits(text) && text.size() <= 6 && std::stol(text) >= 1 &&
              std::stol(text) <= 600000;
    if (valid) {
      v.value = text;
      v.source = std::string(v.variable) + " in this command's environment";
    } else {
      v.source = "the client library's default, since " +
                 std::string(v.variable) + "='" + text +
                 "' in this command's environment is not valid";
    }
  }
  s.socket = s.all[0].value;
  s.timeout_ms = std::stol(s.all[1].value);
  return s;
}

} // namespace

void check_settings(Host &host) {
  const std::string check = "client library settings";
  host.settings = read_settings();
  const Settings &s = host.settings;
  const std::vector<User> &users = host.users;
  std::vector<std::string> parts;
  std::vector<std::string> from_env;
  for (const Setting &v : s.all) {
    std::string value = v.value;
    if (std::string(v.variable) == "QRL_KVEX_TIMEOUT_MS")
      value += " ms";
    parts.push_back(std::string(v.what) + " " + value + " (" + v.source + ")");
    // An agent that has root's own socket beside it: the library takes it
    // first for sessions as root or as the agent user.
    struct stat st {};
    if (std::string(v.variable) == "QRL_KVEX_SOCKET" &&
        lstat((value + ".root").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      parts.back() += ", root's socket " + value +
                      ".root beside it (sessions as root or as the agent "
                      "user go there first)";
    // Likewise a socket of the user's own, for each user checked that the
    // agent allows by name.
    if (std::string(v.variable) == "QRL_KVEX_SOCKET")
      for (const User &u : users) {
        const std::string own = value + ".uid." + std::to_string(u.uid);
        if (u.unknown.empty() && u.uid != 0 && lstat(own.c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode))
          parts.back() += ", " + u.name + "'s socket " + own +
                          " beside it (sessions as " + u.name +
                          " go there first)";
      }
    if (v.from_environment)
      from_env.push_back(std::string(v.variable) + "=" +
                         std::getenv(v.variable));
  }
  report(Status::ok, check, join(parts));
  if (from_env.empty())
    return;
  std::vector<std::string> defaults;
  for (const Setting &v : s.all)
    if (v.from_environment)
      defaults.push_back(
          std::string(v.what) + " " + v.fallback +
          (std::string(v.variable) == "QRL_KVEX_TIMEOUT_MS" ? " ms" : ""));
  const bool one = from_env.size() == 1;
  report(Status::warn, "environment",
         join(from_env) + (one ? " is" : " are") +
             " set in this command's environment: the sessions below use " +
             (one ? "it" : "them") +
             ", but services started by the init system do not have " +
             (one ? "it" : "them") + " unless their own configuration sets " +
             (one ? "it" : "them") +
             " (systemd: Environment= in the unit) and use " + join(defaults),
         std::string("unset ") + (one ? "it" : "them") +
             " to check what they get, or set " + (one ? "it" : "them") +
             " for every service that accepts tickets");
}

} // namespace qrl_check
