// The constructor of the check's fixtures that leave a mark: when the file
// is loaded, it appends the uid it runs as to the file QRL_FIXTURE_MARK
// names, so that a test sees whether, and as whom, the check loaded it.
// Included by exactly one source of each fixture.
#ifndef QRL_FIXTURE_MARK_H
#define QRL_FIXTURE_MARK_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void mark_loaded() {
  const char *mark = getenv("QRL_FIXTURE_MARK");
  if (mark == nullptr)
    return;
  const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%u\n", getuid());
  if (n > 0)
    (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

#endif
