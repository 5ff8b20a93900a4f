// The service host (what a host gives its services), the kinds of service,
// their principals, and start_service; each service is a file of its own
// (sshd.cpp, apache.cpp, postgres.cpp).
#include "services.h"

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "samba_dc.h"
#include "service_kit.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

namespace service_kit {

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

} // namespace service_kit

using service_kit::chown_to;
using service_kit::errno_text;
using service_kit::kEnterable;
using service_kit::tail;

// --- ServiceHost ---------------------------------------------------------

ServiceHost::ServiceHost() {
  if (!in_plugin_namespace())
    throw std::runtime_error(
        "ServiceHost needs a private mount namespace (it mounts over /run and "
        "/etc/passwd): call enter_plugin_namespace first");
  fs::permissions(dir(), kEnterable);
  try {
    const std::pair<const char *, const char *> tmpfs[] = {
        {"/run", "mode=0755"},
        {"/dev/shm", "mode=1777"},
        {"/var/log", "mode=0755"},
        {"/var/tmp", "mode=1777"}};
    // A checkout under one of them (/var/tmp, /run/...) stays visible.
    for (const auto &[where, options] : tmpfs) {
      const std::string why = mount_tmpfs_keeping_tree(where, options);
      if (!why.empty())
        throw std::runtime_error(why);
      mounts_.emplace_back(where);
    }
    // sshd's privilege-separation directory.
    fs::create_directories("/run/sshd");
    fs::permissions("/run/sshd", kEnterable);

    fs::create_directories(dir() + "/etc");
    for (const char *file : {"/etc/passwd", "/etc/shadow", "/etc/group"}) {
      const std::string copy = dir() + file;
      fs::copy_file(file, copy);
      struct stat st {};
      if (stat(file, &st) != 0 ||
          chown(copy.c_str(), st.st_uid, st.st_gid) != 0 ||
          chmod(copy.c_str(), st.st_mode & 07777) != 0)
        throw std::runtime_error(
            errno_text("cannot copy " + std::string(file)));
      if (mount(copy.c_str(), file, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(
            errno_text("cannot bind-mount a copy over " + std::string(file)));
      mounts_.emplace_back(file);
    }
    fs::create_directories(dir() + "/home");
  } catch (...) {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
    throw;
  }
}

ServiceHost::~ServiceHost() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
    umount2(it->c_str(), MNT_DETACH);
}

void ServiceHost::append_account_line(const std::string &file,
                                      const std::string &line) {
  // Appended in place: the bind mount holds this very file.
  std::ofstream out(file, std::ios::app);
  out << line << "\n";
  if (!out.flush())
    throw std::runtime_error("cannot add to " + file);
}

namespace {

// The lowest id from 20000 up that no line of /etc/passwd or /etc/group
// has as its uid or gid.
unsigned free_account_id() {
  std::set<unsigned> taken;
  for (const char *file : {"/etc/passwd", "/etc/group"}) {
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
      const auto a = line.find(':');
      const auto b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b != std::string::npos)
        taken.insert(static_cast<unsigned>(
            std::strtoul(line.c_str() + b + 1, nullptr, 10)));
    }
  }
  unsigned id = 20000;
  while (taken.count(id) != 0)
    ++id;
  return id;
}

void check_account_name(const std::string &name) {
  if (name.empty() || name.find_first_of(":\n/ ,") != std::string::npos)
    throw std::runtime_error("'" + name + "' cannot be a local user name");
  if (getpwnam(name.c_str()) != nullptr || getgrnam(name.c_str()) != nullptr)
    throw std::runtime_error("the local user or group '" + name +
                             "' exists already");
}

} // namespace

void ServiceHost::add_user(const std::string &name,
                           const std::vector<std::string> &principals,
                           const std::string &primary_group) {
  check_account_name(name);
  const std::string uid = std::to_string(free_account_id());
  std::string gid = uid;
  if (primary_group.empty()) {
    append_account_line("/etc/group", name + ":x:" + gid + ":");
  } else {
    const group *gr = getgrnam(primary_group.c_str());
    if (gr == nullptr)
      throw std::runtime_error("no local group '" + primary_group +
                               "' to be the primary group of " + name);
    gid = std::to_string(gr->gr_gid);
  }
  const std::string home = dir() + "/home/" + name;
  append_account_line("/etc/passwd", name + ":x:" + uid + ":" + gid +
                                         "::" + home + ":/bin/sh");
  // "*": no password, and not locked ("!"), so sshd lets GSSAPI in.
  append_account_line("/etc/shadow", name + ":*:19000:0:99999:7:::");

  fs::create_directories(home);
  std::string k5login;
  for (const auto &p : principals)
    k5login += p + "\n";
  write_file(home + "/.k5login", k5login);
  for (const std::string &path : {home, home + "/.k5login"})
    chown_to(path, name);
  fs::permissions(home, kEnterable);
}

void ServiceHost::add_group(const std::string &name,
                            const std::vector<std::string> &members) {
  check_account_name(name);
  std::string list;
  for (const auto &m : members)
    list += (list.empty() ? "" : ",") + m;
  append_account_line("/etc/group",
                      name + ":x:" + std::to_string(free_account_id()) + ":" +
                          list);
}

std::string ServiceHost::make_dir(const std::string &name,
                                  const std::string &owner) const {
  std::string path = dir() + "/" + name;
  if (!fs::create_directory(path))
    throw std::runtime_error("service directory " + path + " exists already");
  chown_to(path, owner);
  fs::permissions(path, kEnterable);
  return path;
}

// --- Kinds -------------------------------------------------------------------

std::vector<ServiceKind> all_service_kinds() {
  return {ServiceKind::sshd, ServiceKind::apache, ServiceKind::postgres};
}

const char *service_name(ServiceKind kind) {
  switch (kind) {
  case ServiceKind::sshd:
    return "sshd";
  case ServiceKind::apache:
    return "apache";
  case ServiceKind::postgres:
    return "postgres";
  }
  return "?";
}

std::string service_principal(ServiceKind kind) {
  switch (kind) {
  case ServiceKind::sshd:
    return "host/localhost";
  case ServiceKind::apache:
    return "HTTP/localhost";
  case ServiceKind::postgres:
    return "postgres/localhost";
  }
  return "";
}

std::string acceptor_user(ServiceKind kind) {
  switch (kind) {
  case ServiceKind::sshd:
    return "root";
  case ServiceKind::apache:
    return "www-data";
  case ServiceKind::postgres:
    return "postgres";
  }
  return "";
}

std::string acceptor_command(ServiceKind kind) {
  switch (kind) {
  case ServiceKind::sshd:
    return fs::exists("/usr/lib/openssh/sshd-session") ? "sshd-session"
                                                       : "sshd";
  case ServiceKind::apache:
    return "apache2";
  case ServiceKind::postgres:
    return "postgres";
  }
  return "";
}

void add_service_principals(const Realm &realm,
                            const std::string &keytab_path) {
  for (const ServiceKind kind : all_service_kinds()) {
    realm.kadmin("addprinc -randkey " + service_principal(kind));
    realm.kadmin("ktadd -k " + keytab_path + " " + service_principal(kind));
  }
}

void add_service_principals(SambaDc &dc, const std::string &keytab_path) {
  for (const ServiceKind kind : all_service_kinds()) {
    SambaServiceSpec service;
    service.name = std::string("qrl-") + service_name(kind);
    service.spns = {service_principal(kind)};
    dc.add_service(service, {keytab_path});
  }
}

ServiceLogin Service::run_client(const std::vector<std::string> &argv,
                                 const std::string &want) const {
  const CommandResult r = run_command(argv, "", 30000);
  ServiceLogin login;
  login.millis = r.millis;
  login.ok = r.ok() && r.output.find(want) != std::string::npos;
  login.output = r.output;
  if (!login.ok)
    login.output = r.describe(argv) + "\n(a login prints '" + want + "')\n" +
                   name() + "'s log:\n" + tail(log());
  return login;
}

std::unique_ptr<Service> start_service(ServiceKind kind, ServiceHost &host,
                                       const ServiceConfig &config) {
  switch (kind) {
  case ServiceKind::sshd:
    return service_kit::start_sshd(host, config);
  case ServiceKind::apache:
    return service_kit::start_apache(host, config);
  case ServiceKind::postgres:
    return service_kit::start_postgres(host, config);
  }
  throw std::runtime_error("unknown service kind");
}

} // namespace qrl_e2e
