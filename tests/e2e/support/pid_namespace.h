// Internal to the support library: starting children in the private PID
// namespace that enter_plugin_namespace may have set up.
#ifndef QRL_E2E_PID_NAMESPACE_H
#define QRL_E2E_PID_NAMESPACE_H

#include <sys/types.h>

namespace qrl_e2e::detail {

// fork(), the child in the private PID namespace when there is one. Only the
// calling thread enters the namespace, and only for the fork: a thread whose
// children would go there cannot start threads (clone(2), EINVAL), and
// LeakSanitizer's tracer at exit must stay beside the threads it stops.
pid_t fork_child();

// In a child from fork_child, before exec: in the private PID namespace,
// gives the child a mount namespace of its own with a /proc of its PID
// namespace (what sanitizers and ps read under their own pids). Returns
// false (errno set) when that fails; true otherwise, or with no namespace.
bool give_child_its_proc();

} // namespace qrl_e2e::detail

#endif
