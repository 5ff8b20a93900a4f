// PAM with pam_krb5, slapd with SASL/GSSAPI and a Python acceptor, each with
// a private configuration in a directory of its own.
#include "hosts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

namespace {

std::string tail(const std::string &text, size_t max_bytes = 4000) {
  if (text.size() <= max_bytes)
    return text;
  return "[...]\n" + text.substr(text.size() - max_bytes);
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

} // namespace

pid_t pid_in_its_namespace(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("NSpid:", 0) != 0)
      continue;
    std::istringstream fields(line.substr(6));
    long last = -1;
    for (long n = 0; fields >> n;)
      last = n;
    return static_cast<pid_t>(last);
  }
  return -1;
}

std::vector<std::string> mapped_files(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> seen;
  std::vector<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos)
      continue;
    const std::string file = line.substr(slash);
    if (seen.insert(file).second)
      files.push_back(file);
  }
  return files;
}

// --- PAM ---------------------------------------------------------------------

std::string pam_krb5_dir() {
  return QRL_E2E_BUILD_DIR "/tests/e2e/libpam-krb5";
}

std::string fetch_pam_krb5_script() { return QRL_E2E_FETCH_PAM_KRB5; }

std::string pam_krb5_module() {
  std::error_code ec;
  for (const auto &entry :
       fs::recursive_directory_iterator(pam_krb5_dir() + "/root", ec))
    if (entry.path().filename() == "pam_krb5.so" &&
        entry.path().parent_path().filename() == "security")
      return entry.path();
  throw std::runtime_error(
      "pam_krb5.so is not in " + pam_krb5_dir() +
      ": unpack Debian's libpam-krb5 there (not installed, so that the "
      "host's PAM stack stays as it is) with\n  " +
      fetch_pam_krb5_script() + " " + pam_krb5_dir() + "\n(./run test does)");
}

PamHost::PamHost(ServiceHost &host, const std::string &keytab)
    : dir_(host.make_dir("pam")), keytab_(dir_ + "/host.keytab") {
  const std::string module = pam_krb5_module();
  private_copy(keytab, keytab_);
  fs::create_directories(dir_ + "/pam.d");
  fs::create_directories(dir_ + "/ccache");
  // pam_krb5 asks the KDC for the user's tickets with the password, then
  // checks them with a ticket for the first principal of the keytab, which
  // it accepts itself (krb5_verify_init_creds): that accept loads the
  // module. The temporary ticket cache goes into the host's directory and
  // none is kept.
  write_file(dir_ + "/pam.d/qrl-login", "auth required " + module +
                                            " keytab=" + keytab_ +
                                            " ccache_dir=FILE:" + dir_ +
                                            "/ccache no_ccache\n"
                                            "account required pam_permit.so\n");
  if (mount((dir_ + "/pam.d").c_str(), "/etc/pam.d", nullptr, MS_BIND,
            nullptr) != 0)
    throw std::runtime_error("cannot bind-mount a private /etc/pam.d: " +
                             std::string(std::strerror(errno)));
}

PamHost::~PamHost() { umount2("/etc/pam.d", MNT_DETACH); }

HostLogin PamHost::login(const std::string &user,
                         const std::string &password) const {
  // sh prints its pid and becomes pamtester, which reads the password from
  // the same stdin.
  const std::vector<std::string> argv = {
      "sh", "-c",
      "echo pid=$$; exec pamtester -v qrl-login \"$1\" authenticate", "sh",
      user};
  const CommandResult r = run_command(argv, password + "\n", 30000);
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = parse_pid(line_value(r.output, "pid"));
  login.ok = r.ok() &&
             r.output.find("successfully authenticated") != std::string::npos;
  if (!login.ok)
    login.output = r.describe(argv) +
                   "\n(a login prints 'successfully "
                   "authenticated')\n/etc/pam.d/qrl-login:\n" +
                   read_file(dir_ + "/pam.d/qrl-login");
  return login;
}

// --- slapd -------------------------------------------------------------------

Slapd::Slapd(ServiceHost &host, const std::string &keytab)
    : dir_(host.make_dir("slapd")) {
  const std::string own_keytab = dir_ + "/ldap.keytab";
  private_copy(keytab, own_keytab);
  // slapd has Cyrus SASL read its settings (slapd.conf) from /etc/ldap/sasl2,
  // then /usr/lib/sasl2: a private directory is bind-mounted over the first
  // for slapd's lifetime, saying only GSSAPI, with this keytab.
  fs::create_directories(dir_ + "/sasl2");
  write_file(dir_ + "/sasl2/slapd.conf",
             "mech_list: GSSAPI\nkeytab: " + own_keytab + "\n");
  if (!fs::is_directory("/etc/ldap/sasl2"))
    throw std::runtime_error("no /etc/ldap/sasl2, where slapd has Cyrus SASL "
                             "read its settings: install slapd "
                             "(./run install-deps)");
  if (mount((dir_ + "/sasl2").c_str(), "/etc/ldap/sasl2", nullptr, MS_BIND,
            nullptr) != 0)
    throw std::runtime_error("cannot bind-mount a private /etc/ldap/sasl2: " +
                             std::string(std::strerror(errno)));
  sasl_mounted_ = true;
  write_file(dir_ + "/slapd.conf", "pidfile " + dir_ +
                                       "/slapd.pid\n"
                                       "argsfile " +
                                       dir_ +
                                       "/slapd.args\n"
                                       "sasl-host localhost\n");
  port_ = free_port();
  // -d: stays in the foreground, a child of this process, and logs to
  // stderr (the log file); 256: one line per connection and operation.
  process_ = Process(
      {"/usr/sbin/slapd", "-f", dir_ + "/slapd.conf", "-h",
       "ldap://127.0.0.1:" + std::to_string(port_) + "/", "-d", "256"},
      dir_ + "/slapd.log",
      {"KRB5_KTNAME=FILE:" + own_keytab, "SASL_CONF_PATH=" + dir_ + "/sasl2"});
  const double deadline = now_ms() + 15000;
  while (!wait_for_listener(port_, false, 20)) {
    if (!process_.running() || now_ms() > deadline)
      throw std::runtime_error("slapd did not listen on port " +
                               std::to_string(port_) + "; its log:\n" +
                               tail(log()));
  }
  pid_ = parse_pid(read_file(dir_ + "/slapd.pid"));
  if (pid_ < 0)
    pid_ = pid_in_its_namespace(process_.pid());
}

Slapd::~Slapd() {
  process_.stop();
  if (sasl_mounted_)
    umount2("/etc/ldap/sasl2", MNT_DETACH);
}

std::string Slapd::log() const { return read_file(dir_ + "/slapd.log"); }

HostLogin Slapd::login(const std::string &user) const {
  const std::vector<std::string> argv = {
      "ldapwhoami",
      "-Y",
      "GSSAPI",
      "-N",
      "-Q",
      "-H",
      "ldap://localhost:" + std::to_string(port_) + "/"};
  // LDAPNOINIT: no ldap.conf or .ldaprc of the host's.
  const CommandResult r = run_command(argv, "", 30000, {"LDAPNOINIT=1"});
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = pid_;
  const std::string want = "uid=" + user;
  login.ok = r.ok() && r.output.find(want) != std::string::npos;
  if (!login.ok)
    login.output = r.describe(argv) + "\n(a login names '" + want +
                   "')\nslapd's log:\n" + tail(log());
  return login;
}

// --- Cyrus SASL's sample server ----------------------------------------------

HostLogin sasl_sample_login(const std::string &service,
                            const std::string &keytab) {
  const TempDir dir("qrl-sasl");
  const std::vector<std::string> argv = {QRL_E2E_SASL_SAMPLE_LOGIN, dir.path(),
                                         service, "localhost"};
  const CommandResult r =
      run_command(argv, "", 30000, {"KRB5_KTNAME=FILE:" + keytab});
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = parse_pid(line_value(r.output, "pid"));
  login.ok = r.ok();
  if (!login.ok)
    login.output = r.describe(argv);
  return login;
}

// --- Python ------------------------------------------------------------------

std::string gss_kit_script() { return QRL_E2E_GSS_KIT; }
std::string debian_python() { return "/usr/bin/python3"; }

std::string python_initiate(const std::string &service) {
  const std::vector<std::string> argv = {debian_python(), gss_kit_script(),
                                         "initiate", service};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error("the Python initiator failed: " +
                             r.describe(argv));
  return r.output.substr(0, r.output.find('\n'));
}

HostLogin python_accept(const std::string &token, const std::string &keytab,
                        const std::string &export_file) {
  std::vector<std::string> argv = {debian_python(), gss_kit_script(), "accept"};
  if (!export_file.empty())
    argv.push_back(export_file);
  const CommandResult r =
      run_command(argv, token + "\n", 30000, {"KRB5_KTNAME=FILE:" + keytab});
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = parse_pid(line_value(r.output, "pid"));
  login.ok = r.ok() && line_value(r.output, "complete") == "True";
  if (!login.ok)
    login.output = r.describe(argv);
  return login;
}

CommandResult python_import(const std::string &export_file, bool hide_module) {
  std::vector<std::string> argv = {debian_python(), gss_kit_script(), "import",
                                   export_file};
  if (hide_module) {
    const std::string authdata = host_plugin_dir() + "/authdata";
    // An empty tmpfs over the directory, in a mount namespace of the
    // importer's own, then the importer.
    const std::string script =
        R"(mount -t tmpfs -o ro,mode=0755 qrl-empty "$1" && shift && exec "$@")";
    argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private",
                               "--", "sh", "-c", script, "sh", authdata});
  }
  CommandResult r = run_command(argv);
  r.output = r.describe(argv);
  return r;
}

} // namespace qrl_e2e
