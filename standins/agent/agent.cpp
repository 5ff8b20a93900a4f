// The agent's life: start, serve until SIGTERM or SIGINT, and the shutdown
// that records everything received before the stop.
#include "agent.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "recorder.h"
#include "server.h"

namespace qrl_agent {

int Server::run() {
  if (!start()) {
    return 1;
  }
  // From here on no thread that serves writes a log line itself: the
  // writer thread does, and drops what stderr cannot take.
  for (LogLimiter *l :
       {&shared_.refused_log, &shared_.slow_log, &shared_.descriptor_log,
        &shared_.busy_log, &shared_.protocol_log, &shared_.record_log}) {
    register_limiter(l);
  }
  start_log_writer();
  Recorder recorder(shared_.queue, records_fd_, options_.records, pac_dir_fd_,
                    options_.pac_dir);
  recorder.set_log_limiter(&shared_.record_log);
  std::vector<std::thread> recording;
  recording.reserve(contexts_.size());
  for (krb5_context ctx : contexts_) {
    recording.emplace_back([&recorder, ctx] { recorder.run(ctx); });
  }
  std::thread reading([this] { reader_.run(); });
  std::thread refusing([this] { serve_refusals(); });
  print_line("qrl_standin_agent: listening on " + options_.socket + "\n", true);

  std::array<epoll_event, kMaxEvents> events{};
  bool stop = false;
  while (!stop) {
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents,
                             timeout_until(next_deadline(), monotonic_ms()));
    if (n < 0 && errno != EINTR) {
      log_error("epoll_wait failed: " + errno_text(errno));
      break;
    }
    const int64_t now = monotonic_ms();
    // Accepting waits for the end of the batch: making room closes a
    // connection that may still be met in it.
    bool accept = false;
    bool resume = false;
    for (int i = 0; i < n && !stop; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &signal_tag_) {
        signalfd_siginfo info{};
        if (read(signal_fd_, &info, sizeof info) == sizeof info) {
          print_line(std::string("qrl_standin_agent: ") +
                         (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") +
                         " received, shutting down\n",
                     true);
        }
        stop = true;
      } else if (tag == &wake_tag_) {
        drain(shared_.acceptor_wake_fd);
        resume = true;
      } else if (tag == &listen_tag_ || tag == &root_tag_) {
        accept = true;
      } else {
        greet(*static_cast<Connection *>(tag), now);
      }
    }
    while (Connection *c = deadlines_.expired(now)) {
      expire(*c, now);
    }
    expire_candidate(now);
    if (stop) {
      break;
    }
    resume = resume || (accept_retry_ms_ >= 0 && now >= accept_retry_ms_) ||
             (yield_check_ms_ >= 0 && now >= yield_check_ms_);
    if (resume) {
      resume_accepting(now);
    } else if (accept) {
      accept_all(now);
    }
  }

  refuser_stopping_.store(true);
  wake(refuser_stop_fd_);
  refusing.join();
  stop_accepting();
  shared_.stopping.store(true);
  reader_.notify();
  reading.join();
  // Everything received is recorded before the agent ends.
  shared_.queue.close();
  for (std::thread &t : recording) {
    t.join();
  }
  const uint64_t lost = recorder.lost();
  print_line("qrl_standin_agent: stopped after " +
             std::to_string(recorder.recorded()) + " deliveries" +
             (lost == 0 ? std::string()
                        : "; " + std::to_string(lost) +
                              " more received and lost: the records file "
                              "could not take them (see the log)") +
             "\n");
  if (lost > 0) {
    log_error(std::to_string(lost) +
              " deliveries received and lost: the "
              "records file " +
              options_.records + " could not take them");
  }
  stop_log_writer(kLogDrainMs);
  return 0;
}

int run_agent(const Options &options) {
  Server server(options);
  return server.run();
}

} // namespace qrl_agent
