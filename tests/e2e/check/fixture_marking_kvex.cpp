// A libkvex.so.0 with every function qrl_pac.so calls (none of them does
// anything) and a constructor that writes the uid it runs as to the file
// QRL_FIXTURE_MARK names: a user's library in a place the loader searches,
// so that a test sees whether, and as whom, the check loaded it.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent_client"

extern "C" {
__attribute__((visibility("default"))) int32_t qrlIsSelfQuorrald(void) {
  return 0;
}
__attribute__((visibility("default"))) int
qrlSessionOpen(int32_t, int32_t, qrl_session **session) {
  *session = nullptr;
  return -1;
}
__attribute__((visibility("default"))) int
qrlSendKVEXUserADW2KPAC(qrl_session *, const char *, int32_t, int32_t,
                        const void *, uint32_t) {
  return -1;
}
__attribute__((visibility("default"))) int qrlSessionClose(qrl_session *) {
  return 0;
}
}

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
