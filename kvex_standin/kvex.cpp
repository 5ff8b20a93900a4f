// Stand-in for the directory agent's client library, libkvex.so.0.
// Minimal for now: no agent is reachable, so no session ever opens.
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
  return -1;
}
}
