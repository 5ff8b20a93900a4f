// qrl_check_fixture_maps FILE COUNT COPIES COMM: a user's process that maps
// FILE COUNT times (each mapping its own line in /proc/PID/maps), is named
// COMM (/proc/PID/comm) and runs as COPIES processes (the others forked from
// it, with the same mappings); it prints "ready" once all are there, then
// waits to be killed (the copies die with it). For the check's bound on
// reading maps and its escaping of the names it prints.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 5) {
    (void)std::fputs("usage: qrl_check_fixture_maps FILE COUNT COPIES COMM\n",
                     stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  const long copies = std::strtol(argv[3], nullptr, 10);
  // Offset 0 each time: mappings of the same page are never merged.
  for (long i = 0; i < count; ++i) {
    if (mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
  }
  close(fd);
  (void)prctl(PR_SET_NAME, argv[4]);
  const pid_t parent = getpid();
  for (long i = 1; i < copies; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent)
        _exit(0);
      for (;;)
        pause();
    }
  }
  (void)std::puts("ready");
  (void)std::fflush(stdout);
  for (;;)
    pause();
}
