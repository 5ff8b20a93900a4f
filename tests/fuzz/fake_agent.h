// Recording stand-ins for the four agent client functions that the module
// calls, for the fuzzers: they count every call and keep its arguments, so a
// fuzzer can tell exactly what the module handed to the agent.
#ifndef QRL_FUZZ_FAKE_AGENT_H
#define QRL_FUZZ_FAKE_AGENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "agent_client"

namespace qrl_fuzz {

struct AgentLog {
  // Steering, set by the fuzzer before a call.
  int32_t self_answer = 0;   // what qrlIsSelfQuorrald answers
  bool open_succeeds = true; // whether qrlSessionOpen hands out a session

  // What the module did.
  int is_self_calls = 0;
  int opens = 0;
  int sends = 0;
  int closes = 0;
  int32_t open_protocol = 0;
  int32_t open_channel = 0;
  bool open_handle_was_null = true; // *session held null on entry to open
  qrl_session *sent_on = nullptr;
  qrl_session *closed = nullptr;
  std::string client;
  int32_t authtime = 0;
  int32_t endtime = 0;
  std::vector<uint8_t> pac;

  // Clears what the module did; keeps the steering.
  void clear_calls();
};

AgentLog &agent();

// The handle that qrlSessionOpen hands out when it succeeds.
qrl_session *session_handle();

} // namespace qrl_fuzz

#endif
