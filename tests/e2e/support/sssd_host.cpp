// SSSD with the krb5 auth provider and krb5_validate, for pam_sss logins
// (see hosts.h).
#include "hosts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

using service_kit::errno_text;
using service_kit::tail;

namespace {

constexpr const char *kPamPipe = "/var/lib/sss/pipes/pam";
constexpr const char *kPamRegistered = "Added Frontend client [pam]";

} // namespace

SssdHost::SssdHost(ServiceHost &host, const SssdConfig &config)
    : dir_(host.make_dir("sssd")) {
  const std::string root = unpacked_dir("sssd") + "/root";
  unpacked_file("sssd", "sbin/sssd"); // throws, saying how to get it
  // An overlay on where; the mounts it hides are put back, merged with
  // SSSD's files where it has some (except the plug-in tree: SSSD's own
  // plug-ins go only where a test puts them).
  const auto overlay = [this](const std::string &where,
                              const std::string &options,
                              const std::string &merge_root) {
    const std::string why =
        mount_overlay_keeping_mounts(where, options, &mounts_, merge_root);
    if (!why.empty())
      throw std::runtime_error(why);
  };
  try {
    // SSSD's programs look for one another, their providers and their
    // private libraries at the paths they were built with.
    overlay("/usr", "lowerdir=" + root + "/usr:/usr", root);
    // Its state (caches, sockets, the Kerberos servers it found) in
    // /var/lib/sss, here on the host's directory's disk.
    const std::string upper = dir_ + "/var-lib";
    const std::string work = dir_ + "/var-lib-work";
    fs::create_directories(upper);
    fs::create_directories(work);
    overlay("/var/lib",
            "lowerdir=/var/lib,upperdir=" + upper + ",workdir=" + work, "");
    for (const char *d :
         {"/var/lib/sss/db", "/var/lib/sss/pipes/private", "/var/lib/sss/mc",
          "/var/lib/sss/pubconf/krb5.include.d", "/var/lib/sss/gpo_cache",
          "/var/lib/sss/keytabs", "/var/lib/sss/secrets",
          "/var/lib/sss/deskprofile", "/var/log/sssd"})
      fs::create_directories(d);
    for (const char *d : {"/var/lib/sss/db", "/var/lib/sss/pipes/private",
                          "/var/lib/sss/keytabs", "/var/lib/sss/secrets"})
      fs::permissions(d, fs::perms::owner_all);

    // krb5_child makes ccache/UID (the user's own) and writes the user's
    // ticket cache there.
    const std::string ccache = dir_ + "/ccache";
    fs::create_directories(ccache);
    fs::permissions(ccache, service_kit::kEnterable);
    const std::string conf = dir_ + "/sssd.conf";
    std::ostringstream text;
    text << "[sssd]\n"
         << "config_file_version = 2\n"
         << "services = nss, pam\n"
         << "domains = qrl\n"
         << "debug_level = 7\n"
         << "\n[nss]\n"
         << "\n[pam]\n"
         << "debug_level = 7\n"
         << "\n[domain/qrl]\n"
         << "id_provider = files\n"
         << (config.passwd_files.empty()
                 ? ""
                 : "passwd_files = " + config.passwd_files + "\n")
         << (config.enumerate ? "enumerate = true\n" : "")
         << "auth_provider = krb5\n"
         << "krb5_realm = " << config.realm << "\n"
         << "krb5_server = " << config.kdc << "\n"
         << "krb5_validate = true\n"
         << "krb5_keytab = " << config.keytab << "\n"
         << "krb5_ccachedir = " << ccache << "/%U\n"
         << "krb5_ccname_template = FILE:%d/krb5cc_%U_XXXXXX\n"
         << "cache_credentials = false\n"
         << "krb5_store_password_if_offline = false\n"
         << "debug_level = 7\n";
    // SSSD reads only a configuration that root alone may read.
    write_file(conf, text.str());
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);

    // krb5_child makes a new Kerberos context as the user to write the
    // ticket cache: the user must be able to read the configuration.
    const char *krb5_config = std::getenv("KRB5_CONFIG");
    if (krb5_config == nullptr)
      throw std::runtime_error("KRB5_CONFIG is not set: start a Realm or "
                               "SambaDc before SSSD");
    const std::string krb5_copy = dir_ + "/krb5.conf";
    service_kit::install_copy(krb5_config, krb5_copy, "root",
                              fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read |
                                  fs::perms::others_read);
    process_ = Process({"/usr/sbin/sssd", "-i", "--logger=files", "-c", conf},
                       dir_ + "/sssd.out", {"KRB5_CONFIG=" + krb5_copy});
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Up once the pam responder listens and has registered with the
    // domain's sssd_be.
    while (!fs::exists(kPamPipe) ||
           log().find(kPamRegistered) == std::string::npos) {
      if (!process_.running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(
            std::string(process_.running() ? "SSSD did not come up in 30 s"
                                           : "SSSD ended") +
            " (up: its pam responder listens on " + kPamPipe +
            " and the domain's log says '" + kPamRegistered +
            "'); its output:\n" + tail(process_.output()) + "\nits logs:\n" +
            tail(log()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (...) {
    process_ = Process();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
    throw;
  }
}

SssdHost::~SssdHost() {
  process_ = Process();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
    umount2(it->c_str(), MNT_DETACH);
}

std::string SssdHost::pam_auth_line() const {
  return "auth required pam_sss.so";
}

std::string SssdHost::log() const {
  std::string text;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/var/log/sssd", ec))
    if (entry.path().filename() != "krb5_child.log")
      text += "--- " + entry.path().string() + "\n" +
              read_file(entry.path().string());
  return text;
}

std::string SssdHost::krb5_child_log() const {
  std::error_code ec;
  return fs::exists("/var/log/sssd/krb5_child.log", ec)
             ? read_file("/var/log/sssd/krb5_child.log")
             : "";
}

} // namespace qrl_e2e
