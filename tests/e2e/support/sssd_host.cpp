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

// A responder is up once it listens on its pipe and the domain's sssd_be
// logged that it registered.
struct Responder {
  const char *name;
  const char *pipe;
  const char *registered;
};
constexpr Responder kPam = {"pam", "/var/lib/sss/pipes/pam",
                            "Added Frontend client [pam]"};
constexpr Responder kPac = {"pac", "/var/lib/sss/pipes/pac",
                            "Added Frontend client [pac]"};

// The PAC responder's log, and the lines that end its handling of a PAC
// from SSSD's plug-in here (debug_level 7; a files domain, which has no
// domain SID): a PAC without logon information (an MIT KDC's) is refused
// when read, an AD PAC is read, checked against its UPN and DNS buffer and
// then finds no domain for its SID. One of them per PAC.
constexpr const char *kPacLog = "/var/log/sssd/sssd_pac.log";
constexpr const char *kPacHandled[] = {
    "] [pac_add_pac_user] (0x0040): ",     // ad_get_data_from_pac failed
    "] [pac_get_domains_done] (0x0040): ", // domain ... has not been found
};

// "0, uid, uid": root and the named local accounts, for allowed_uids.
std::string allowed_uids(const std::vector<std::string> &users) {
  std::string list = "0";
  for (const std::string &u : users)
    list += ", " + std::to_string(service_kit::account(u).uid);
  return list;
}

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
         << (config.pac_responder ? "services = pac\n"
                                  : "services = nss, pam\n")
         << "domains = qrl\n"
         << "debug_level = 7\n";
    if (config.pac_responder)
      text << "\n[pac]\n"
           << "allowed_uids = " << allowed_uids(config.pac_users) << "\n"
           << "debug_backtrace_enabled = false\n"
           << "debug_level = 7\n";
    else
      text << "\n[nss]\n"
           << "\n[pam]\n"
           << "debug_level = 7\n";
    text << "\n[domain/qrl]\n"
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
    const Responder &r = config.pac_responder ? kPac : kPam;
    while (!fs::exists(r.pipe) ||
           log().find(r.registered) == std::string::npos) {
      if (!process_.running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(
            std::string(process_.running() ? "SSSD did not come up in 30 s"
                                           : "SSSD ended") +
            " (up: its " + r.name + " responder listens on " + r.pipe +
            " and the domain's log says '" + r.registered +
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

size_t SssdHost::pac_requests() const {
  std::error_code ec;
  if (!fs::exists(kPacLog, ec))
    return 0;
  const std::string text = read_file(kPacLog);
  size_t n = 0;
  for (const char *line : kPacHandled)
    for (size_t at = text.find(line); at != std::string::npos;
         at = text.find(line, at + 1))
      ++n;
  return n;
}

} // namespace qrl_e2e
