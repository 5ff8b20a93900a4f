// What the hosts of hosts.h share: the pid of a process in its own PID
// namespace and the files it maps (the helpers they share with the services
// are service_kit.cpp's); each host is a file of its own (pam_host.cpp,
// slapd.cpp, sasl_sample.cpp, python_acceptor.cpp).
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
