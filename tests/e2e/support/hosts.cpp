// What the hosts of hosts.h share: the pid of a process in its own PID
// namespace, the files it maps, and the helpers of service_kit.h they use;
// each host is a file of its own (pam_host.cpp, slapd.cpp, sasl_sample.cpp,
// python_acceptor.cpp).
#include "hosts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

namespace service_kit {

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

} // namespace service_kit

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

} // namespace qrl_e2e
