// The four agent functions that qrl_pac.so calls, defined in the benchmark
// program itself and exported (ENABLE_EXPORTS), so that a module loaded
// later binds to them rather than to libkvex.so.0. They either switch the
// hand-off off (no agent: qrlSessionOpen leaves a null handle at once) or
// pass each call on to the stand-in libkvex.so.0, whose own definitions are
// reached through dlsym on its handle. Passing a call on costs one indirect
// call, a few nanoseconds beside the microseconds of a socket round trip.
#ifndef QRL_BENCH_AGENT_SWITCH_H
#define QRL_BENCH_AGENT_SWITCH_H

#include <cstdint>

struct qrl_session;

namespace bench_agent {

enum class Mode {
  off,  // no hand-off: qrlIsSelfQuorrald answers 0, qrlSessionOpen leaves null
  real, // every call goes to the stand-in libkvex.so.0
};

// Loads the stand-in libkvex.so.0 from kvex_path (so that the module's
// needed library is present when the module is loaded) and looks up its four
// functions. Exits with a message when it cannot.
void load_kvex(const char *kvex_path);

void set_mode(Mode mode);

// How many times the module has called qrlSessionOpen so far, in either
// mode: proof that a verify reached the hand-off.
uint64_t open_calls();

// The stand-in's own functions, for measuring the library alone.
int32_t real_is_self();
int real_open(int32_t protocol, int32_t channel, qrl_session **session);
int real_send(qrl_session *session, const char *client, int32_t authtime,
              int32_t endtime, const void *pac, uint32_t pac_length);
int real_close(qrl_session *session);

} // namespace bench_agent

#endif
