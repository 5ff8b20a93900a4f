// The places the agent writes besides its sockets: the records file and the
// directory of PAC copies. Both are checked at start as the socket's
// directory is, so that no other local user can make the agent write into
// a file she owns or reads, or through a symlink she placed.
#ifndef QRL_AGENT_OUTPUT_PATHS_H
#define QRL_AGENT_OUTPUT_PATHS_H

#include <sys/types.h>

#include <string>

namespace qrl_agent {

// A file mode as the messages give it: four octal digits ("0755").
std::string mode_text(mode_t mode);

// The directory that holds path ("." for a bare name).
std::string directory_of(const std::string &path);

// Opens the records file for appending: its directory must be a real
// directory (not a symlink) owned by root or the agent's user and writable
// by nobody else; the file, when it exists, not a symlink, and a regular
// file, a FIFO or a character device (/dev/null) of the agent's user or
// root; when missing it is made (0644) with O_EXCL. -1 after a message
// that says what to change.
int open_records_file(const std::string &path);

// Opens the directory of PAC copies, made (0700) when missing: it, or its
// parent when missing, is checked as the records file's directory is, and
// no name the agent writes there (<number>.pac) may be anything but a
// regular file of the agent's user. -1 after a message that says what to
// change.
int open_pac_directory(const std::string &dir);

} // namespace qrl_agent

#endif
