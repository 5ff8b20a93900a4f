// A libkvex.so.0 with every function qrl_pac.so calls (none of them does
// anything) and the constructor of fixture_mark.h: a user's library in a
// place the loader searches, so that a test sees whether, and as whom, the
// check loaded it.
#include <stdint.h>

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

#include "fixture_mark.h"
