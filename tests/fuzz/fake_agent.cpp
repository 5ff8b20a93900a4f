/*
 * The four C functions share the single AgentLog behind agent(), which also carries the fuzzer's
 * steering. Counters add up while arguments are overwritten, so clear_calls has to run before each
 * step whose calls are checked.
 */
#include "fake_agent.h"

namespace qrl_fuzz {

void AgentLog::clear_calls() {
  is_self_calls = opens = sends = closes = 0;
  open_protocol = open_channel = 0;
  open_handle_was_null = true;
  sent_on = closed = nullptr;
  client.clear();
  authtime = endtime = 0;
  pac.clear();
}

AgentLog &agent() {
  static AgentLog log;
  return log;
}

// The address of a static byte gives a stable, non-null handle to compare against; nothing may
// dereference it as a session.
qrl_session *session_handle() {
  static char token;
  return reinterpret_cast<qrl_session *>(&token);
}

} // namespace qrl_fuzz

using qrl_fuzz::agent;

extern "C" {

int32_t qrlIsSelfQuorrald(void) {
  ++agent().is_self_calls;
  return agent().self_answer;
}

int qrlSessionOpen(int32_t protocol, int32_t channel, qrl_session **session) {
  auto &log = agent();
  ++log.opens;
  log.open_protocol = protocol;
  log.open_channel = channel;
  log.open_handle_was_null = *session == nullptr;
  // A refused open is still counted and leaves *session untouched.
  if (!log.open_succeeds)
    return -1;
  *session = qrl_fuzz::session_handle();
  return 0;
}

int qrlSendKVEXUserADW2KPAC(qrl_session *session, const char *client,
                            int32_t authtime, int32_t endtime, const void *pac,
                            uint32_t pac_length) {
  auto &log = agent();
  ++log.sends;
  log.sent_on = session;
  // Building a std::string from a null pointer is undefined, so null is recorded as text.
  log.client = client != nullptr ? client : "(null)";
  log.authtime = authtime;
  log.endtime = endtime;
  const auto *bytes = static_cast<const uint8_t *>(pac);
  // Copied, so the log does not depend on the caller's buffer after return.
  log.pac.assign(bytes, bytes + pac_length);
  return 0;
}

int qrlSessionClose(qrl_session *session) {
  auto &log = agent();
  ++log.closes;
  log.closed = session;
  return 0;
}
}
