// Functions of the stand-in libkvex.so.0 beyond the four that qrl_pac calls
// (those are declared in agent_client/agent_client).
#ifndef QRL_KVEX_STANDIN_H
#define QRL_KVEX_STANDIN_H

#include <stdint.h>

extern "C" {

// Marks the calling process as the directory agent: from now on
// qrlIsSelfQuorrald answers 1 in this process. The mark holds the process
// id, so a child that the agent forks answers 0 again.
void qrlMarkSelfQuorrald(void);
}

#endif
