#include "check_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>

#include "check_clock.h"

namespace qrl_check {
namespace {

constexpr size_t kReadSize = 256U << 10U;
constexpr std::string_view kDeleted = " (deleted)";

bool matches(std::string_view file_name, const std::string &name) {
  return file_name == name || (file_name.size() > name.size() + 1 &&
                               file_name.compare(0, name.size(), name) == 0 &&
                               file_name[name.size()] == '.');
}

// One line of maps: "START-END PERMS OFFSET DEV INODE  PATH". Adds the
// file when its name is asked for.
void take_line(std::string_view line, const std::vector<std::string> &names,
               std::set<std::string> &seen, ProcessMaps &found) {
  // Most lines name none of the files: skip them before parsing.
  if (std::none_of(names.begin(), names.end(), [&](const std::string &n) {
        return line.find(n) != std::string_view::npos;
      }))
    return;
  size_t at = 0;
  std::string_view fields[5];
  for (std::string_view &f : fields) {
    while (at < line.size() && line[at] == ' ')
      ++at;
    const size_t end = std::min(line.find(' ', at), line.size());
    f = line.substr(at, end - at);
    at = end;
  }
  while (at < line.size() && line[at] == ' ')
    ++at;
  if (fields[4].empty() || at >= line.size())
    return;
  MappedFile m;
  std::string_view path = line.substr(at);
  if (path.size() > kDeleted.size() &&
      path.substr(path.size() - kDeleted.size()) == kDeleted) {
    m.deleted = true;
    path.remove_suffix(kDeleted.size());
  }
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos)
    return;
  const std::string_view file_name = path.substr(slash + 1);
  const auto name =
      std::find_if(names.begin(), names.end(),
                   [&](const std::string &n) { return matches(file_name, n); });
  if (name == names.end())
    return;
  m.path = path;
  m.id = std::string(fields[3]) + " " + std::string(fields[4]);
  m.name = *name;
  if (seen.insert(m.path + "|" + m.id + (m.deleted ? "|d" : "")).second)
    found.files.push_back(std::move(m));
}

} // namespace

bool ProcessMaps::maps(const std::string &name) const {
  return std::any_of(files.begin(), files.end(),
                     [&](const MappedFile &f) { return f.name == name; });
}

ProcessMaps read_maps(pid_t pid, const std::vector<std::string> &names,
                      const MapsBound &bound) {
  ProcessMaps found;
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    found.error = errno;
    return found;
  }
  std::set<std::string> seen;
  std::string buf(kReadSize, '\0');
  std::string partial; // a line cut by the end of a read
  for (;;) {
    if (found.bytes >= bound.max_bytes ||
        (bound.deadline_ms > 0 && now_ms() >= bound.deadline_ms))
      break;
    const size_t want = std::min(kReadSize, bound.max_bytes - found.bytes);
    const ssize_t n = read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      found.error = errno;
      close(fd);
      return found;
    }
    found.readable = true;
    if (n == 0) {
      found.complete = true;
      break;
    }
    found.bytes += static_cast<size_t>(n);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos;
         nl = chunk.find('\n')) {
      if (partial.empty()) {
        take_line(chunk.substr(0, nl), names, seen, found);
      } else {
        partial.append(chunk.substr(0, nl));
        take_line(partial, names, seen, found);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    partial.append(chunk);
  }
  if (found.complete && !partial.empty())
    take_line(partial, names, seen, found);
  close(fd);
  return found;
}

} // namespace qrl_check
