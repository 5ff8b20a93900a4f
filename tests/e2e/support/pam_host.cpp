// PAM with pam_krb5: a password login verified against the host keytab,
// in a private /etc/pam.d (see hosts.h).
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

} // namespace qrl_e2e
