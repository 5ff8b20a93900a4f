// The sessions check: a session with the agent that opens and closes
// ("agent session as USER"), through the libkvex.so.0 the
// module loads and with the module's own arguments, as the invoking user
// and as each --as USER in a child with that user's uid, gid and groups.
// Nothing is delivered.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "agent_client"
#include "check_child.h"
#include "check_clock.h"
#include "check_load.h"
#include "check_login.h"
#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

namespace qrl_check {
namespace {

using qrl_posix::errno_text;

// How long a session check may take, beyond the client library's own
// deadline, before it counts as hung.
constexpr int kSessionLimitMs = 30000;

using SessionOpenFn = int (*)(int32_t, int32_t, qrl_session **);
using SessionCloseFn = int (*)(qrl_session *);

std::string user_label(const User &u) { return "agent session as " + u.name; }

// What a failed qrlSessionOpen means (as the stand-in library means its
// results), and what to do about it.
struct Meaning {
  std::string what;
  std::string advice;
};
Meaning meaning(int rc, const std::string &user, const Settings &s) {
  const std::string socket = "the socket " + s.socket;
  switch (-rc) {
  case ENOENT:
    return {"there is no socket " + s.socket +
                ": the agent is not running here, or listens elsewhere",
            "start the agent (and install it, if it is not), or point the "
            "client library at its socket"};
  case EACCES:
    return {user + " may not use " + socket +
                " (permission on the socket or its directory)",
            "give " + user +
                " or one of its groups access to it, then restart the "
                "services running as " +
                user + " so they have the group"};
  case EPERM:
    return {socket + " is not the agent's (wrong owner, not a socket, or the "
                     "listening process does not run as the agent's user)",
            "see what listens there and restart the agent"};
  case ETIMEDOUT:
    return {"the agent at " + s.socket +
                " did not answer within the client library's deadline: it is "
                "hung or overloaded, and every login waits this long",
            "look at the agent's log and restart it"};
  case ECONNREFUSED:
    return {socket + " has no agent behind it (left by an agent that stopped)",
            "start the agent"};
  case ECONNABORTED:
    return {"the agent refused " + user +
                ": it is not on the agent's allow list",
            "allow " + user +
                " (or one of its groups) in the agent's configuration and "
                "restart the agent"};
  case EBUSY:
    return {user +
                " already holds its share of the agent's connections (another "
                "process of " +
                user +
                " keeps many sessions open): each further login of its "
                "services delivers nothing while this lasts",
            "find what holds them (the agent's log names the uid and pid), "
            "or raise the share in the agent's configuration (--user-share "
            "for the stand-in)"};
  case ECONNRESET:
    return {"the agent closed the connection before it answered",
            "look at the agent's log"};
  case EPROTO:
    return {"what answered on " + socket +
                " does not speak the agent's protocol",
            "see what listens there and restart the agent"};
  case ESRCH:
    return {"the client library does not know the agent's user",
            "check the agent's installation"};
  default:
    return {"the client library returned an error",
            "see the agent's documentation for this result"};
  }
}

std::string result_name(int rc) {
  if (rc >= 0)
    return std::to_string(rc);
  const char *name = strerrorname_np(-rc);
  return std::to_string(rc) + " (" +
         (name != nullptr ? std::string("-") + name + ": " : "") +
         errno_text(-rc) + ")";
}

// The pipe the session child writes to, for its signal handler.
int note_fd = -1;

// In the session child: a signal sent by another process (kill, sigqueue,
// tgkill) is noted as "S signal pid uid" before the child ends by it, so the
// check can say who stopped the check rather than blame the agent. Signals
// the kernel raised for a fault, or the child raised itself (abort), are
// not noted.
void note_signal(int sig, siginfo_t *info, void * /*context*/) {
  if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
    char buf[96];
    int n = 0;
    const auto put = [&](unsigned long v) {
      char digits[24];
      int k = 0;
      do {
        digits[k++] = static_cast<char>('0' + (v % 10));
        v /= 10;
      } while (v != 0 && k < 24);
      while (k > 0 && n < static_cast<int>(sizeof buf) - 1)
        buf[n++] = digits[--k];
    };
    buf[n++] = 'S';
    buf[n++] = ' ';
    put(static_cast<unsigned long>(sig));
    buf[n++] = ' ';
    put(static_cast<unsigned long>(info->si_pid));
    buf[n++] = ' ';
    put(static_cast<unsigned long>(info->si_uid));
    buf[n++] = '\n';
    (void)!write(note_fd, buf, static_cast<size_t>(n));
  }
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

void note_signals(int fd) {
  note_fd = fd;
  struct sigaction sa {};
  sa.sa_sigaction = note_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                        SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
                        SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF})
    (void)sigaction(sig, &sa, nullptr);
}

// In the child: becomes u (for --as), loads the module as the library loads
// it in u's services, then runs the session; the line's status letter and
// text go to out.
std::string session_in_child(const User &u, const PluginDir &dir,
                             const Loaded &loaded, const Settings &s, int out) {
  if (u.switch_to) {
    if (u.has_entry ? initgroups(u.name.c_str(), u.gid) != 0
                    : setgroups(0, nullptr) != 0)
      return "F cannot take on the groups of " + u.name + " (" +
             errno_text(errno) + ")";
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0)
      return "F cannot become " + u.name + " (" + errno_text(errno) + ")";
  }
  const std::string who = identity();
  if (u.switch_to) {
    // The library loads the module afresh in each service's processes: the
    // files must be readable to the service's user.
    for (const std::string &file : {dir.module, loaded.kvex}) {
      const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::string text = "F " + u.name;
        text += " cannot read " + file + " (" + errno_text(errno) + ")";
        text += ": the Kerberos library cannot load the module in ";
        text += u.name + "'s processes, nothing of theirs is delivered (";
        text += who + ")\tmake it readable by all (mode 0644, directories ";
        text += "0755)";
        return text;
      }
      close(fd);
    }
  }
  void *handle = dlopen(dir.module.c_str(), kPluginFlags);
  if (handle == nullptr) {
    const char *e = dlerror();
    return "F the module does not load as " + u.name + ": " +
           (e != nullptr ? e : "no message") + " (" + who +
           ")\tfix what the loader names";
  }
  void *open_fn = dlsym(handle, "qrlSessionOpen");
  void *close_fn = dlsym(handle, "qrlSessionClose");
  if (open_fn == nullptr || close_fn == nullptr)
    return "F the agent's session functions are not among the module's "
           "libraries as " +
           u.name + "\tinstall the agent's libkvex.so.0";
  (void)write_all(out, "L\n");
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto open_session = reinterpret_cast<SessionOpenFn>(open_fn);
  const auto close_session = reinterpret_cast<SessionCloseFn>(close_fn);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  qrl_session *session = nullptr;
  const double start = now_ms();
  const int rc =
      open_session(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &session);
  const double took = now_ms() - start;
  if (session == nullptr) {
    const Meaning m = meaning(rc, u.name, s);
    return "F qrlSessionOpen returned " + result_name(rc) + " after " +
           millis(took) + ": " + m.what + " (" + who + ")\t" + m.advice;
  }
  const int closed = close_session(session);
  std::string text = "O opened in " + millis(took) +
                     " and closed, nothing delivered (" + who + ")";
  if (rc != 0)
    text += " (qrlSessionOpen returned " + result_name(rc) + " with a session)";
  if (closed != 0)
    text += " (qrlSessionClose returned " + result_name(closed) + ")";
  return text;
}

void check_session(const User &u, const PluginDir &dir, const Loaded &loaded,
                   const Settings &s) {
  const std::string check = user_label(u);
  if (!u.unknown.empty()) {
    const size_t tab = u.unknown.find('\t');
    report(Status::fail, check, u.unknown.substr(0, tab),
           tab == std::string::npos ? "" : u.unknown.substr(tab + 1),
           about_users({u.name}));
    return;
  }
  if (!loaded.ok) {
    report(Status::skip, check,
           "the module and the agent's client library did not load (see the "
           "module line)");
    return;
  }
  const int limit =
      kSessionLimitMs + kLoadLimitMs + static_cast<int>(s.timeout_ms);
  const auto end = run_in_child({limit, false, nullptr, check}, [&](int out) {
    note_signals(out);
    (void)write_all(out, session_in_child(u, dir, loaded, s, out));
  });
  if (!end) {
    report(Status::fail, check, "cannot fork: " + errno_text(errno),
           "run the check again");
    return;
  }
  std::string answer;
  bool loaded_there = false;
  std::optional<std::vector<long>> sent; // signal, pid, uid
  for (const auto &l : lines_of(end->output)) {
    if (l == "L") {
      loaded_there = true;
    } else if (l.rfind("S ", 0) == 0) {
      std::istringstream in(l.substr(2));
      long sig = 0;
      long pid = 0;
      long uid = 0;
      if (in >> sig >> pid >> uid)
        sent = std::vector<long>{sig, pid, uid};
    } else if (l.size() >= 2 && (l[0] == 'O' || l[0] == 'F') && l[1] == ' ') {
      answer = l;
    }
  }
  const std::string as = u.switch_to ? " as " + u.name : "";
  const std::string not_agent = ": this says nothing about the agent";
  const std::string again = "run the check again";
  if (!answer.empty() && end->kind == ChildEnd::Kind::exited) {
    const size_t tab = answer.find('\t');
    report(answer[0] == 'O' ? Status::ok : Status::fail, check,
           answer.substr(2, tab == std::string::npos ? std::string::npos
                                                     : tab - 2),
           tab == std::string::npos ? "" : answer.substr(tab + 1),
           about_users({u.name}));
    return;
  }
  switch (end->kind) {
  case ChildEnd::Kind::stopped:
    report(Status::fail, check,
           "the check's child running" + as + " was stopped (" +
               signal_name(end->code) + ") by another process (one of " +
               u.name +
               "'s own, which may signal it, or root's), and the check "
               "killed it" +
               not_agent,
           again);
    return;
  case ChildEnd::Kind::timed_out:
    if (!loaded_there) {
      report(Status::fail, check,
             "loading the module" + as + " did not return within " +
                 std::to_string(limit / 1000) +
                 " s: a constructor in it or in a library it needs hangs",
             "install the module's own file");
      return;
    }
    report(Status::fail, check,
           "the agent's client library did not return within " +
               std::to_string(limit / 1000) + " s: logins wait as long",
           "look at the agent's log and restart it");
    return;
  case ChildEnd::Kind::signaled:
    if (sent && (*sent)[0] == end->code) {
      report(Status::fail, check,
             "the check's child running" + as + " was killed by " +
                 signal_name(end->code) + " sent by " +
                 ((*sent)[1] > 0 ? "pid " + std::to_string((*sent)[1])
                                 : std::string("a process in another PID "
                                               "namespace")) +
                 " (" + user_name_of(static_cast<uid_t>((*sent)[2])) + ")" +
                 not_agent,
             again);
      return;
    }
    if (end->code == SIGKILL) {
      report(Status::fail, check,
             "the check's child running" + as +
                 " was killed (SIGKILL) from outside: by one of " + u.name +
                 "'s own processes, which may signal it, by root, or by the "
                 "kernel when memory ran out" +
                 not_agent,
             again);
      return;
    }
    report(Status::fail, check,
           "the check's child process was killed by " + signal_name(end->code) +
               " " +
               (loaded_there ? "in the agent's client library"
                             : "while it loaded the module") +
               ": services would crash the same way",
           "report it to the agent's maker");
    return;
  case ChildEnd::Kind::exited:
    break;
  }
  report(Status::fail, check,
         "the check's child process ended without an answer (exit status " +
             std::to_string(end->code) + ")",
         again);
}

} // namespace

void check_sessions(Host &host) {
  for (const User &u : host.users)
    check_session(u, host.dir, host.loaded, host.settings);
}

} // namespace qrl_check
