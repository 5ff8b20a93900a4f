// What the service files (sshd.cpp, apache.cpp, postgres.cpp), the hosts
// (pam_host.cpp, slapd.cpp, sasl_sample.cpp, python_acceptor.cpp) and the
// service host share: local accounts, copies a service's user can read,
// waiting for a service to come up, the service's environment (all defined
// in service_kit.cpp), and the starters that start_service picks from.
// Internal to the e2e support library; tests include services.h.
#ifndef QRL_E2E_SERVICE_KIT_H
#define QRL_E2E_SERVICE_KIT_H

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services.h"

namespace qrl_e2e::service_kit {

// rwxr-xr-x: a directory that a service's user can enter.
inline constexpr std::filesystem::perms kEnterable =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

using qrl_posix::errno_text;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The local account of user, from this namespace's /etc/passwd.
Account account(const std::string &user);
void chown_to(const std::string &path, const std::string &owner);
// A copy of from at to, owned by owner, with mode.
void install_copy(const std::string &from, const std::string &to,
                  const std::string &owner, std::filesystem::perms mode);
// The end of a log, for messages.
std::string tail(const std::string &text, size_t max_bytes = 4000);
// Waits until the pid file holds a number; throws with the service's log
// when it does not.
pid_t wait_for_pid_file(const std::string &path, Process &process,
                        const std::string &what, const Service &service);
// Waits until the service listens on port; throws with its log otherwise.
void wait_until_listening(int port, Process &process, const std::string &what,
                          const std::string &log_path);
void run_or_throw(const std::vector<std::string> &argv, const std::string &what,
                  const std::string &input = "");
// argv prefix that runs a program as user (uid, gid and groups) in dir.
std::vector<std::string> as_user(const std::string &user,
                                 const std::string &dir);
// The service's environment: its agent socket, its keytab, and a copy of
// the Kerberos configuration in its directory that its user can read.
std::vector<std::string> service_env(const ServiceConfig &config,
                                     const std::string &dir,
                                     const std::string &keytab);

// For the hosts (hosts.h): the value of the first line "key=value" in text,
// or ""; the pid a line of a host's helper gives; a copy of from at to,
// readable by root only.
std::string line_value(const std::string &text, const std::string &key);
pid_t parse_pid(const std::string &text);
void private_copy(const std::string &from, const std::string &to);

// The starters, one per row of service_kinds.def, each defined in the
// kind's own file: start_sshd, start_apache, ...
#define QRL_SERVICE_KIND(name, ...)                                            \
  std::unique_ptr<Service> start_##name(ServiceHost &host,                     \
                                        const ServiceConfig &config);
#include "service_kinds.def"
#undef QRL_SERVICE_KIND

} // namespace qrl_e2e::service_kit

#endif
