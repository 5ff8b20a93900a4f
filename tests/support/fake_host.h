// A fake host for the tests that load qrl_pac.so into the test program: it
// fails chosen allocations of the module, and stands in for the agent's
// client library, recording what the agent would receive. The module's
// Kerberos calls go to the real libkrb5.
//
// Link a test executable with the OBJECT library qrl_fake_host. The
// executable then defines (and exports, through -rdynamic) malloc, calloc and
// free and the four agent functions of libkvex.so.0. A module loaded with
// dlopen resolves its undefined symbols from the global scope first, where
// the executable comes before libkvex, so its allocations and its agent calls
// land here:
//
//  - malloc and calloc forward to the next allocator (libc's, or the
//    sanitizer's in a sanitized build) and can fail exactly the Nth
//    allocation that the module makes on the calling thread; blocks the
//    module allocated and nobody freed are counted;
//  - the agent functions answer as steered and record the sessions the
//    module opens, the deliveries sent on them (client, times, PAC bytes)
//    and whether each was closed, as the agent would see them.
//
// Call load_module() before driving the module, and reset() between tests.
// Not for use while more than one thread drives the module.
#ifndef QRL_TEST_FAKE_HOST_H
#define QRL_TEST_FAKE_HOST_H

#include <krb5/krb5.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authdata_table.h"

namespace qrl_fake {

// Loads the stand-in libkvex.so.0 from kvex_path (so that the module's needed
// library is already present), then the module with RTLD_NOW | RTLD_LOCAL as
// the Kerberos library does, registers its mapped range (allocations from
// inside it are the module's) and returns its table. Aborts with a message
// when either cannot be loaded. Each path is loaded once per process; later
// calls return the same table.
const qrl_test::AuthdataTable *load_module(const char *module_path,
                                           const char *kvex_path);

// Clears the agent's record and steering, disarms allocation failure and
// clears the calling thread's allocation figures.
void reset();

// --- Allocations by the module, on the calling thread -----------------------

// The nth allocation (malloc or calloc) that the module makes on this thread
// from now on returns null; 1 is the next one. 0 disarms.
void fail_module_allocation(unsigned nth);
// Whether an armed failure has been served since it was armed.
bool allocation_failure_served();
// How many allocations the module has asked for on this thread since the
// last reset(), failed ones included.
size_t module_allocation_count();
// Blocks the module allocated on this thread since the last reset() that
// nobody has freed yet.
size_t live_module_blocks();

// --- The agent ---------------------------------------------------------------

// How the agent functions answer. reset() restores these defaults.
struct Steering {
  int32_t is_self_answer = 0;    // qrlIsSelfQuorrald's answer
  bool open_leaves_null = false; // qrlSessionOpen leaves the handle null
  int open_result = 0;
  int send_result = 0;
  int close_result = 0;
};
Steering &steer();

// One PAC handed to the agent.
struct Delivery {
  std::string client;
  krb5_timestamp authtime = 0;
  krb5_timestamp endtime = 0;
  std::vector<uint8_t> pac;
};

// One session that qrlSessionOpen handed out a handle for.
struct Session {
  int32_t protocol = 0;
  int32_t channel = 0;
  std::vector<Delivery> deliveries; // sent on it, in order
  bool closed = false;
};

// The sessions handed out since the last reset() or clear_agent(), in order.
std::vector<Session> sessions();
// Every delivery on them, in order.
std::vector<Delivery> deliveries();
// The agent functions called, in order: "is_self", "open", "send", "close".
std::vector<std::string> agent_calls();
// What the client library would refuse: a send or close on a handle it did
// not hand out or that is already closed, a send without a name or bytes.
// Empty when the module used it right.
std::vector<std::string> agent_misuses();
// Forgets the sessions, deliveries and calls; steering stays.
void clear_agent();

} // namespace qrl_fake

#endif
