// The agent's two outputs: a line for people on stdout per event, and error
// lines on stderr. Both may be called from any thread; lines never
// interleave.
#ifndef QRL_AGENT_OUTPUT_H
#define QRL_AGENT_OUTPUT_H

#include <string>

namespace qrl_agent {

// "qrl_standin_agent: " + message + "\n" on stderr, in one write.
void log_error(const std::string &message);

// text (which ends in '\n') on stdout, flushed at once so that a reader sees
// it. Losing the readable copy (stdout closed) does not stop the agent.
void print_line(const std::string &text);

std::string errno_text(int e);

} // namespace qrl_agent

#endif
