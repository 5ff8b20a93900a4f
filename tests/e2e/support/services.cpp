// sshd, Apache with mod_auth_gssapi and PostgreSQL as Kerberos acceptors,
// each with a private configuration in a directory of its own.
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

namespace fs = std::filesystem;

namespace qrl_e2e {

namespace {

// rwxr-xr-x: a directory that a service's user can enter.
constexpr fs::perms kEnterable =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
    fs::perms::others_read | fs::perms::others_exec;

std::string errno_text(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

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
std::string tail(const std::string &text, size_t max_bytes = 4000) {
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
                  const std::string &input = "") {
  const CommandResult r = run_command(argv, input, 60000);
  if (!r.ok())
    throw std::runtime_error(what + " failed: " + r.describe(argv));
}

// The PostgreSQL server programs of the newest installed release.
fs::path postgres_bin_dir() {
  fs::path best;
  int best_version = -1;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename();
    const int version =
        static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
    if (version > best_version &&
        fs::is_regular_file(entry.path() / "bin" / "postgres")) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  if (best.empty())
    throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql/*/"
                             "bin: install postgresql (./run install-deps)");
  return best;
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

} // namespace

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

void ServiceHost::add_user(const std::string &name,
                           const std::vector<std::string> &principals) {
  if (name.empty() || name.find_first_of(":\n/ ") != std::string::npos)
    throw std::runtime_error("'" + name + "' cannot be a local user name");
  if (getpwnam(name.c_str()) != nullptr || getgrnam(name.c_str()) != nullptr)
    throw std::runtime_error("the local user or group '" + name +
                             "' exists already");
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
  const std::string ids = std::to_string(id);
  const std::string home = dir() + "/home/" + name;
  append_account_line("/etc/group", name + ":x:" + ids + ":");
  append_account_line("/etc/passwd", name + ":x:" + ids + ":" + ids +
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

namespace {

// The service's environment: its agent socket, its keytab, and a copy of
// the Kerberos configuration in its directory that its user can read.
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

// --- sshd ----------------------------------------------------------------

class Sshd : public Service {
public:
  Sshd(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::sshd, config), dir_(host.make_dir("sshd")) {
    account(config_.user); // sshd logs in only local accounts
    const std::string keytab = dir_ + "/host.keytab";
    install_copy(config_.keytab, keytab, "root", fs::perms::owner_read);
    const std::string key = dir_ + "/ssh_host_ed25519_key";
    run_or_throw(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key},
        "ssh-keygen of sshd's host key");
    port_ = free_port();
    write_file(dir_ + "/known_hosts", "[localhost]:" + std::to_string(port_) +
                                          " " + read_file(key + ".pub"));
    const std::string conf = dir_ + "/sshd_config";
    write_file(conf, "Port " + std::to_string(port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         key +
                         "\n"
                         "PidFile " +
                         dir_ +
                         "/sshd.pid\n"
                         "UsePAM no\n"
                         "GSSAPIAuthentication yes\n"
                         "GSSAPIStrictAcceptorCheck no\n"
                         "PubkeyAuthentication no\n"
                         "PasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n"
                         "HostbasedAuthentication no\n"
                         "AuthorizedKeysFile none\n"
                         "PermitRootLogin no\n"
                         "AllowUsers " +
                         config_.user +
                         "\n"
                         "UseDNS no\n"
                         "PrintMotd no\n"
                         "PrintLastLog no\n"
                         "X11Forwarding no\n"
                         "AllowTcpForwarding no\n"
                         "MaxStartups 64:30:128\n"
                         "LogLevel VERBOSE\n");
    // -D: stays in the foreground, a child of this process; -e: logs to
    // stderr (the log file). The absolute path lets it re-exec itself for
    // each connection, with this environment.
    process_ = Process({"/usr/sbin/sshd", "-D", "-e", "-f", conf}, log_path(),
                       service_env(config_, dir_, keytab));
    wait_until_listening(port_, process_, "sshd", log_path());
    listener_pid_ =
        wait_for_pid_file(dir_ + "/sshd.pid", process_, "sshd", *this);
  }

  ServiceLogin login() override {
    return run_client(
        {"ssh",         "-F",
         "/dev/null",   "-4",
         "-p",          std::to_string(port_),
         "-l",          config_.user,
         "-o",          "GSSAPIAuthentication=yes",
         "-o",          "PreferredAuthentications=gssapi-with-mic",
         "-o",          "BatchMode=yes",
         "-o",          "GSSAPIDelegateCredentials=no",
         "-o",          "UserKnownHostsFile=" + dir_ + "/known_hosts",
         "-o",          "GlobalKnownHostsFile=/dev/null",
         "-o",          "StrictHostKeyChecking=yes",
         "-o",          "ConnectTimeout=20",
         "-o",          "LogLevel=ERROR",
         "localhost",   "echo",
         "qrl-login-ok"},
        "qrl-login-ok");
  }

  std::string log() const override { return read_file(log_path()); }

private:
  std::string log_path() const { return dir_ + "/sshd.log"; }

  std::string dir_;
  Process process_;
};

// --- Apache with mod_auth_gssapi -------------------------------------------

class Apache : public Service {
public:
  Apache(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::apache, config), dir_(host.make_dir("apache")) {
    const std::string keytab = dir_ + "/http.keytab";
    install_copy(config_.keytab, keytab, "www-data", fs::perms::owner_read);
    fs::create_directories(dir_ + "/run");
    fs::create_directories(dir_ + "/htdocs");
    write_file(dir_ + "/htdocs/login", "qrl-login-ok\n");
    port_ = free_port();
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string conf = "ServerRoot " + dir_ + "\n" +
                       "Listen 127.0.0.1:" + std::to_string(port_) +
                       "\n"
                       "ServerName localhost\n"
                       "PidFile " +
                       dir_ + "/httpd.pid\nDefaultRuntimeDir " + dir_ +
                       "/run\nErrorLog " + log_path() +
                       "\n"
                       "LogLevel info\n"
                       "User www-data\n"
                       "Group www-data\n";
    for (const char *m :
         {"mpm_event", "authn_core", "authz_core", "authz_user", "auth_gssapi"})
      conf += std::string("LoadModule ") + m + "_module " + modules + "mod_" +
              m + ".so\n";
    conf += "DocumentRoot " + dir_ +
            "/htdocs\n"
            "<Location /login>\n"
            "  AuthType GSSAPI\n"
            "  AuthName \"qrl_pac e2e\"\n"
            "  GssapiCredStore keytab:" +
            keytab +
            "\n"
            "  GssapiAllowedMech krb5\n"
            "  GssapiBasicAuth Off\n"
            "  Require valid-user\n"
            "</Location>\n";
    const std::string conf_path = dir_ + "/httpd.conf";
    write_file(conf_path, conf);
    process_ =
        Process({"/usr/sbin/apache2", "-f", conf_path, "-D", "FOREGROUND"},
                dir_ + "/apache2.out", service_env(config_, dir_, keytab));
    wait_until_listening(port_, process_, "apache2", dir_ + "/apache2.out");
    listener_pid_ =
        wait_for_pid_file(dir_ + "/httpd.pid", process_, "apache2", *this);
  }

  ServiceLogin login() override {
    return run_client({"curl", "-q", "-sS", "-4", "--fail", "--noproxy", "*",
                       "--max-time", "20", "--negotiate", "-u", ":",
                       "http://localhost:" + std::to_string(port_) + "/login"},
                      "qrl-login-ok");
  }

  std::string log() const override {
    return read_file(dir_ + "/apache2.out") + read_file(log_path());
  }

private:
  std::string log_path() const { return dir_ + "/error.log"; }

  std::string dir_;
  Process process_;
};

// --- PostgreSQL ----------------------------------------------------------

class Postgres : public Service {
public:
  Postgres(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::postgres, config), bin_(postgres_bin_dir()),
        dir_(host.make_dir("postgres", "postgres")) {
    if (config_.user.empty() ||
        config_.user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM"
                                       "NOPQRSTUVWXYZ0123456789_.-") !=
            std::string::npos)
      throw std::runtime_error("'" + config_.user +
                               "' is not a database role name these tests "
                               "can quote");
    const std::string keytab = dir_ + "/postgres.keytab";
    install_copy(config_.keytab, keytab, "postgres", fs::perms::owner_read);
    const std::string data = dir_ + "/data";
    std::vector<std::string> initdb = as_user("postgres", dir_);
    for (const std::string &a :
         {(bin_ / "initdb").string(), std::string("-D"), data,
          std::string("-U"), std::string("postgres"),
          std::string("--auth=reject"), std::string("--no-sync"),
          std::string("-E"), std::string("UTF8"), std::string("--locale=C")})
      initdb.push_back(a);
    run_or_throw(initdb, "initdb");

    port_ = free_port();
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\n"
         << "port = " << port_ << "\n"
         << "unix_socket_directories = ''\n"
         << "krb_server_keyfile = 'FILE:" << keytab << "'\n"
         << "fsync = off\n"
         << "log_connections = on\n"
         << "logging_collector = off\n";
    if (!conf.flush())
      throw std::runtime_error("cannot write " + data + "/postgresql.conf");
    write_file(data + "/pg_hba.conf",
               "host all all 127.0.0.1/32 gss include_realm=0\n");

    // The login's role, made in single-user mode before the server listens.
    std::vector<std::string> single = as_user("postgres", dir_);
    for (const std::string &a :
         {(bin_ / "postgres").string(), std::string("--single"),
          std::string("-D"), data, std::string("postgres")})
      single.push_back(a);
    run_or_throw(single, "creating the database role " + config_.user,
                 "CREATE ROLE \"" + config_.user + "\" LOGIN;\n");

    // In the foreground (no pg_ctl, which detaches it), so that it stays a
    // child of this process.
    std::vector<std::string> server = as_user("postgres", dir_);
    server.push_back((bin_ / "postgres").string());
    server.push_back("-D");
    server.push_back(data);
    process_ = Process(server, log_path(), service_env(config_, dir_, keytab));
    wait_until_listening(port_, process_, "postgres", log_path());
    listener_pid_ = wait_for_pid_file(data + "/postmaster.pid", process_,
                                      "postgres", *this);
    wait_until_accepting();
  }

  // The postmaster listens before it takes connections: one that comes in
  // meanwhile is refused with "the database system is starting up".
  // pg_isready exits 0 once the server accepts them.
  void wait_until_accepting() {
    const std::vector<std::string> argv = {
        (bin_ / "pg_isready").string(), "-q", "-h", "127.0.0.1", "-p",
        std::to_string(port_)};
    const double deadline = now_ms() + 15000;
    for (;;) {
      const CommandResult r = run_command(argv, "", 5000);
      if (r.ok())
        return;
      if (!process_.running() || now_ms() > deadline)
        throw std::runtime_error(
            "postgres did not accept connections on port " +
            std::to_string(port_) + " within 15 s (" + r.describe(argv) +
            "); its log:\n" + tail(read_file(log_path())));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~Postgres() override {
    // Fast shutdown: SIGTERM would wait for clients to leave.
    process_.stop(SIGINT);
  }

  ServiceLogin login() override {
    return run_client(
        {(bin_ / "psql").string(), "-X", "-w", "-A", "-t", "-c",
         "SELECT 'qrl-login-' || current_user",
         "host=localhost hostaddr=127.0.0.1 port=" + std::to_string(port_) +
             " dbname=postgres user=" + config_.user +
             " gssencmode=disable sslmode=disable connect_timeout=20"},
        "qrl-login-" + config_.user);
  }

  std::string log() const override { return read_file(log_path()); }

private:
  std::string log_path() const { return dir_ + "/postgres.log"; }

  fs::path bin_;
  std::string dir_;
  Process process_;
};

} // namespace

std::unique_ptr<Service> start_service(ServiceKind kind, ServiceHost &host,
                                       const ServiceConfig &config) {
  switch (kind) {
  case ServiceKind::sshd:
    return std::make_unique<Sshd>(host, config);
  case ServiceKind::apache:
    return std::make_unique<Apache>(host, config);
  case ServiceKind::postgres:
    return std::make_unique<Postgres>(host, config);
  }
  throw std::runtime_error("unknown service kind");
}

} // namespace qrl_e2e
