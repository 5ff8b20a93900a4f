// PostgreSQL with gss authentication as a Kerberos acceptor, with a private
// configuration in a directory of its own (see services.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e::service_kit {

namespace {

// The PostgreSQL server programs of the newest installed release.
fs::path postgres_bin_dir() {
  // Versions compare as numbers, so 15 beats 9, which a string comparison would order the other
  // way. A name that is not a number counts as 0, and a release without bin/postgres (client
  // programs only) is passed over.
  fs::path best;
  int best_version = -1;
  std::error_code ec;
  // With ec given, a missing directory yields an empty range instead of an exception, so best
  // stays empty and the error below tells what to install.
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

// The constructor does all the work and returns only when the server takes connections, so an
// existing object is ready for login(). If a step after the start throws, ~Postgres does not run,
// but the destructor of process_ still stops the server.
class Postgres : public Service {
public:
  Postgres(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::postgres, config), bin_(postgres_bin_dir()),
        dir_(host.make_dir("postgres", "postgres")) {
    // The name goes unescaped into a quoted SQL identifier and into psql's space-separated
    // connection string. A quote or a space, as in 'a b', would break one of them, so it is
    // refused before anything is set up.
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

    // free_port closes its probe sockets, so the number was free a moment ago but is not reserved
    // until postgres binds it.
    port_ = free_port();
    // initdb has already written this file, so the settings are appended: for a repeated parameter
    // PostgreSQL takes the last one. The empty socket directory leaves TCP as the only way in.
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
    // Single-user mode reads SQL from standard input, ends with it and authenticates nobody, so
    // the role can be made although pg_hba.conf admits only GSS logins.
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
    // The temporary hands its child over in the move assignment and is left with pid -1, so its
    // destructor does not stop the new server.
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
    // The deadline is checked between probes, and a probe may take 5 s itself, so a hanging
    // pg_isready can delay the error to about 20 s. A server that died ends the wait after the
    // current probe.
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
    // The query returns the role the server sees, so for alice only 'qrl-login-alice' is the
    // expected answer. host gives the name for the service principal while hostaddr fixes the
    // address without a lookup; -w keeps psql from prompting, and gssencmode=disable leaves GSS to
    // authentication alone.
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

// Blocks until the server accepts connections and throws std::runtime_error when a step of the
// setup fails; the caller owns the server, which stops when the object is destroyed.
std::unique_ptr<Service> start_postgres(ServiceHost &host,
                                        const ServiceConfig &config) {
  return std::make_unique<Postgres>(host, config);
}

} // namespace qrl_e2e::service_kit
