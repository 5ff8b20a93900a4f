// The service host: what a host gives its services (see services.h).
#include "services.h"

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "service_kit.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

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
  // A constructor that throws gets no destructor call, so the mounts made so far have to be undone
  // here. mounts_ gains an entry only after its mount succeeded.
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
    // Must follow the mount over /run, so that the directory lands in the tmpfs and not in the
    // system's /run.
    fs::permissions("/run/sshd", kEnterable);

    fs::create_directories(dir() + "/etc");
    for (const char *file : {"/etc/passwd", "/etc/shadow", "/etc/group"}) {
      const std::string copy = dir() + file;
      fs::copy_file(file, copy);
      struct stat st {};
      // copy_file does not carry over the owner, so owner and group are copied by hand, which
      // keeps shadow as restricted as the original. chmod follows chown, which can clear mode
      // bits; 07777 drops the file-type bits from st_mode.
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
    // Undone in reverse order of mounting. MNT_DETACH takes a mount out of the tree even while
    // something still has files open on it.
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
  // Flushed explicitly because the stream's destructor would swallow a write error.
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

// The lines of file (one of the private copies, written in place: the
// bind mount holds this very file) but those of the account name.
void drop_account_lines(const char *file, const std::string &name) {
  std::istringstream in(read_file(file));
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) != 0)
      kept += line + "\n";
  write_file(file, kept);
}

} // namespace

// A host's user or group of that name is taken out of the private copies,
// so that the account is this host's alone, whatever the machine has.
void ServiceHost::claim_account_name(const std::string &name) {
  if (name.empty() || name.find_first_of(":\n/ ,") != std::string::npos)
    throw std::runtime_error("'" + name + "' cannot be a local user name");
  if (!names_.insert(name).second)
    throw std::runtime_error("the local user or group '" + name +
                             "' was added already");
  for (const char *file : {"/etc/passwd", "/etc/shadow", "/etc/group"})
    drop_account_lines(file, name);
}

void ServiceHost::add_user(const std::string &name,
                           const std::vector<std::string> &principals,
                           const std::string &primary_group) {
  claim_account_name(name);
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
  claim_account_name(name);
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
  // create_directory returns false for an existing directory, so two services cannot end up
  // sharing one. Intermediate directories are not created.
  if (!fs::create_directory(path))
    throw std::runtime_error("service directory " + path + " exists already");
  chown_to(path, owner);
  fs::permissions(path, kEnterable);
  return path;
}

} // namespace qrl_e2e
