// Which files a process maps, from /proc/PID/maps, read within a bound: at
// most so many bytes and until a deadline, keeping only the lines of the
// files asked for. A process can make its maps hundreds of megabytes (tens
// of thousands of mappings of long paths), so a scan of every process reads
// each only this far and says what it did not read. Used by the
// running-processes check (which processes map qrl_pac.so) and the
// acceptors check (which map both libkrb5 and qrl_pac.so).
#ifndef QRL_CHECK_MAPS_H
#define QRL_CHECK_MAPS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qrl_check {

struct MappedFile {
  std::string path;     // as the kernel shows it, without " (deleted)"
  std::string id;       // "DEV INODE" as in the maps line
  std::string name;     // which of the names asked for it matched
  bool deleted = false; // the kernel marked it " (deleted)"
};

struct MapsBound {
  size_t max_bytes = 8U << 20U; // of one process's maps
  double deadline_ms = 0;       // on now_ms()'s clock; 0: none
};

struct ProcessMaps {
  bool readable = false; // the maps file could be opened and read
  int error = 0;         // errno when not
  bool complete = false; // read to its end within the bound
  size_t bytes = 0;      // read
  // Each file (path and id) of the names asked for, once, in maps order.
  std::vector<MappedFile> files;
  bool maps(const std::string &name) const;
};

// The files whose name (the path's last component) is one of names, or
// starts with one of them and a dot ("libkrb5.so.3" also matches
// "libkrb5.so.3.3"), that process pid maps.
ProcessMaps read_maps(pid_t pid, const std::vector<std::string> &names,
                      const MapsBound &bound);

} // namespace qrl_check

#endif
