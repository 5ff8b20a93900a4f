// PAM: private services in a private /etc/pam.d, driven by pamtester (see
// hosts.h), and the files of packages unpacked for the tests.
#include "hosts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

using service_kit::line_value;
using service_kit::parse_pid;
using service_kit::private_copy;

std::string unpacked_dir(const std::string &name) {
  return QRL_E2E_BUILD_DIR "/tests/e2e/" + name;
}

std::string unpacked_file(const std::string &name, const std::string &suffix) {
  const std::string root = unpacked_dir(name) + "/root";
  std::error_code ec;
  for (const auto &entry : fs::recursive_directory_iterator(root, ec)) {
    const std::string path = entry.path();
    if (path.size() > suffix.size() &&
        path.compare(path.size() - suffix.size() - 1, std::string::npos,
                     "/" + suffix) == 0)
      return path;
  }
  throw std::runtime_error(
      suffix + " is not under " + root +
      ": unpack the Debian packages there (not installed, so that the "
      "host's PAM stack and nsswitch.conf stay as they are) with\n" +
      "  ctest --test-dir " QRL_E2E_BUILD_DIR " -R '^e2e\\.unpacked\\.'\n"
      "(ctest runs it first for every test that needs them: the fixture "
      "unpacked_packages in tests/e2e/CMakeLists.txt, which lists them)");
}

std::string pam_krb5_module() {
  return unpacked_file("libpam-krb5", "security/pam_krb5.so");
}

std::string sssd_pac_plugin() {
  return unpacked_file("sssd", "authdata/sssd_pac_plugin.so");
}

PamHost::PamHost(ServiceHost &host) : dir_(host.make_dir("pam")) {
  fs::create_directories(dir_ + "/pam.d");
  if (mount((dir_ + "/pam.d").c_str(), "/etc/pam.d", nullptr, MS_BIND,
            nullptr) != 0)
    throw std::runtime_error("cannot bind-mount a private /etc/pam.d: " +
                             std::string(std::strerror(errno)));
}

PamHost::~PamHost() { umount2("/etc/pam.d", MNT_DETACH); }

void PamHost::add_service(const std::string &name,
                          const std::string &auth_line) {
  write_file(dir_ + "/pam.d/" + name,
             auth_line + "\naccount required pam_permit.so\n");
}

void PamHost::add_pam_krb5(const std::string &keytab) {
  const std::string module = pam_krb5_module();
  const std::string copy = dir_ + "/host.keytab";
  private_copy(keytab, copy);
  fs::create_directories(dir_ + "/ccache");
  // pam_krb5 asks the KDC for the user's tickets with the password, then
  // checks them with a ticket for the first principal of the keytab, which
  // it accepts itself (krb5_verify_init_creds): that accept loads the
  // module. The temporary ticket cache goes into the host's directory and
  // none is kept.
  add_service("qrl-login", "auth required " + module + " keytab=" + copy +
                               " ccache_dir=FILE:" + dir_ +
                               "/ccache no_ccache");
}

HostLogin PamHost::login(const std::string &service, const std::string &user,
                         const std::string &password) const {
  // sh prints its pid and becomes pamtester, which reads the password from
  // the same stdin.
  const std::vector<std::string> argv = {
      "sh",
      "-c",
      "echo pid=$$; exec pamtester -v \"$1\" \"$2\" authenticate",
      "sh",
      service,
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
                   "\n(a login prints 'successfully authenticated')\n"
                   "/etc/pam.d/" +
                   service + ":\n" + read_file(dir_ + "/pam.d/" + service);
  return login;
}

} // namespace qrl_e2e
