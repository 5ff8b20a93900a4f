// What the services and the hosts share (service_kit.h): local accounts,
// copies a service's user can read, waiting for a service to come up, the
// service's environment, and reading a host helper's output.
#include "service_kit.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qrl_e2e::service_kit {

// The local account of user, from this namespace's /etc/passwd.
Account account(const std::string &user) {
  passwd pw{};
  passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr)
    throw std::runtime_error(
        "no local account '" + user +
        "': install the package that creates it (./run install-deps), or "
        "add it with ServiceHost::add_user");
  return {pw.pw_uid, pw.pw_gid};
}

void chown_to(const std::string &path, const std::string &owner) {
  const Account a = account(owner);
  if (chown(path.c_str(), a.uid, a.gid) != 0)
    throw std::runtime_error(
        errno_text("cannot chown " + path + " to " + owner));
}

// A copy of from at to, owned by owner, with mode.
void install_copy(const std::string &from, const std::string &to,
                  const std::string &owner, fs::perms mode) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  chown_to(to, owner);
  fs::permissions(to, mode);
}

// The end of a log, for messages.
std::string tail(const std::string &text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text;
  return "[...]\n" + text.substr(text.size() - max_bytes);
}

// Waits until the pid file holds a number; throws with the service's log
// when it does not.
pid_t wait_for_pid_file(const std::string &path, Process &process,
                        const std::string &what, const Service &service) {
  const double deadline = now_ms() + 10000;
  for (;;) {
    std::istringstream in(read_file(path));
    long pid = 0;
    if (in >> pid && pid > 0)
      return static_cast<pid_t>(pid);
    std::string problem;
    if (!process.running())
      problem = " exited before it wrote its pid file ";
    else if (now_ms() > deadline)
      problem = " wrote no pid file within 10 s: ";
    if (!problem.empty()) {
      std::string message = what;
      message += problem;
      message += path;
      message += "; its log:\n";
      message += tail(service.log());
      throw std::runtime_error(message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until the service listens on port; throws with its log otherwise.
void wait_until_listening(int port, Process &process, const std::string &what,
                          const std::string &log_path) {
  const double deadline = now_ms() + 15000;
  while (!wait_for_listener(port, false, 20)) {
    if (!process.running())
      throw std::runtime_error(what + " exited before it listened on port " +
                               std::to_string(port) + "; its log:\n" +
                               tail(read_file(log_path)));
    if (now_ms() > deadline)
      throw std::runtime_error(
          what + " did not listen on port " + std::to_string(port) +
          " within 15 s; its log:\n" + tail(read_file(log_path)));
  }
}

void run_or_throw(const std::vector<std::string> &argv, const std::string &what,
                  const std::string &input) {
  const CommandResult r = run_command(argv, input, 60000);
  if (!r.ok())
    throw std::runtime_error(what + " failed: " + r.describe(argv));
}

// argv prefix that runs a program as user (uid, gid and groups) in dir.
std::vector<std::string> as_user(const std::string &user,
                                 const std::string &dir) {
  return {"setpriv",
          "--reuid=" + user,
          "--regid=" + user,
          "--init-groups",
          "--",
          "env",
          "-C",
          dir};
}

std::vector<std::string> service_env(const ServiceConfig &config,
                                     const std::string &dir,
                                     const std::string &keytab) {
  std::string krb5_conf = config.krb5_config;
  if (krb5_conf.empty()) {
    const char *env = std::getenv("KRB5_CONFIG");
    if (env == nullptr || *env == '\0')
      throw std::runtime_error("no Kerberos configuration for the service: "
                               "set ServiceConfig::krb5_config or "
                               "KRB5_CONFIG (start a Realm first)");
    krb5_conf = env;
  }
  const std::string copy = dir + "/krb5.conf";
  install_copy(krb5_conf, copy, "root",
               fs::perms::owner_read | fs::perms::owner_write |
                   fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> env = {"QRL_KVEX_SOCKET=" + config.agent_socket,
                                  "KRB5_KTNAME=FILE:" + keytab,
                                  "KRB5_CONFIG=" + copy};
  env.insert(env.end(), config.extra_env.begin(), config.extra_env.end());
  return env;
}

// The value of the first line "key=value" in text, or "".
std::string line_value(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  return "";
}

pid_t parse_pid(const std::string &text) {
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// A copy of from at to, readable by root only.
void private_copy(const std::string &from, const std::string &to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace qrl_e2e::service_kit
