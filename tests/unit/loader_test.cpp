// qrl_pac.so loaded by the system's loader, with no LD_LIBRARY_PATH: it finds
// libkvex.so.0 through its run path. The run-path directory is made private
// to a child process (a new mount namespace with a tmpfs over it), so the
// host's file system is never changed. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Each test forks a child that builds its own mount namespace, hides the run path under a tmpfs,
// and execs module_loader there; the parent gathers what the child printed and its wait status
// here. The status starts at -1, which WIFEXITED rejects, so a run that never got a child cannot
// pass as a clean exit.
struct LoaderRun {
  int status = -1;
  std::string output;
};

// Ends the child with 97, a code module_loader does not return, so a set-up failure is told apart
// from its 1 or 2. _exit skips the exit handlers and stdio buffers inherited from the test
// process.
[[noreturn]] void child_fail(const char *what) {
  const std::string msg = std::string("loader_test child: ") + what + ": " +
                          std::strerror(errno) + "\n";
  (void)!write(2, msg.data(), msg.size());
  _exit(97);
}

void copy_file(const char *from, const std::string &to) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    child_fail("cannot open the stand-in libkvex.so.0");
  const int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0)
    child_fail("cannot create the private libkvex.so.0");
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0)
      child_fail("cannot read the stand-in");
    if (n == 0)
      break;
    if (write(out, buf, static_cast<size_t>(n)) != n)
      child_fail("cannot write the private copy");
  }
  close(in);
  close(out);
}

bool is_dir(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// In a child with a mount namespace of its own: a tmpfs over the deepest
// existing directory on the way to the run path, holding the stand-in when
// with_standin, then module_loader on the module, with a bare environment.
LoaderRun run_loader(bool with_standin) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0)
    return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0)
      child_fail("unshare(CLONE_NEWNS)");
    // Mount propagation must be cut before the tmpfs goes on; under a shared root the new mount
    // would spread back to the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      child_fail("making / private in the new namespace");
    const std::string runpath = QRL_KVEX_RUNPATH;
    std::string top = runpath;
    while (!is_dir(top))
      top = top.substr(0, top.rfind('/'));
    if (top.empty())
      top = "/";
    if (mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755") != 0)
      child_fail("mounting a tmpfs on the way to the run path");
    // The fresh tmpfs is empty, so each level below top is made in turn. With top /opt and run
    // path /opt/a/b, at stops at 6 and 8, making /opt/a and then /opt/a/b. When top is the run
    // path itself the loop does not run.
    for (size_t at = top.size() + 1; at <= runpath.size(); ++at) {
      if (at == runpath.size() || runpath[at] == '/') {
        if (mkdir(runpath.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
          child_fail("creating the run-path directory");
      }
    }
    if (with_standin)
      copy_file(QRL_KVEX_PATH, runpath + "/libkvex.so.0");
    // The duplicates on 1 and 2 lack the close-on-exec flag, so they survive the exec while the
    // pipe's own descriptors close.
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    const char *args[] = {QRL_LOADER_PATH, QRL_MODULE_PATH, nullptr};
    const char *env[] = {"PATH=/usr/bin:/bin", nullptr};
    execve(args[0], const_cast<char **>(args), const_cast<char **>(env));
    child_fail("exec of module_loader");
  }
  // The parent's write end has to go first, or the read loop would never see end of file.
  close(pipefd[1]);
  LoaderRun run;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    run.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  // Reaping comes after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit.
  waitpid(pid, &run.status, 0);
  return run;
}

class Loader : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the test mounts a private "
                   << QRL_KVEX_RUNPATH
                   << " in a mount namespace of its own (unshare, mount)";
  }
};

TEST_F(Loader, FindsTheAgentLibraryThroughTheRunPath) {
  const LoaderRun run = run_loader(true);
  (void)std::printf("%s", run.output.c_str());
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << run.output;
  // Standard error shares the pipe, so the exact match also rejects any stray loader warning.
  const std::string expected = std::string("kvex ") + QRL_KVEX_RUNPATH +
                               "/libkvex.so.0\n"
                               "name qrl_pac\n"
                               "types 128 0\n"
                               "filled 0 1 2 3 4 5 6 12 15 16 17 18\n"
                               "init 0 null\n"
                               "flags 2\n"
                               "request_init 0\n";
  EXPECT_EQ(run.output, expected);
}

TEST_F(Loader, FailsWithTheLoadersMessageWithoutTheAgentLibrary) {
  const LoaderRun run = run_loader(false);
  (void)std::printf("%s", run.output.c_str());
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  // module_loader also returns 1 for other failures, so the message is checked as well.
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
  EXPECT_NE(run.output.find(
                "libkvex.so.0: cannot open shared object file: No such file "
                "or directory"),
            std::string::npos)
      << run.output;
}

} // namespace
