// A fake host for tests that load qrl_pac.so and must count or steer the
// calls it makes.
//
// Link a test executable with the OBJECT library qrl_fake_host. The
// executable then defines (and exports, through -rdynamic) the nine Kerberos
// functions the module imports, the four agent functions of libkvex.so.0, and
// malloc, calloc and free. A module loaded with dlopen resolves its undefined
// symbols from the global scope first, where the executable comes before
// libkrb5 and libkvex, so every call it makes lands here:
//
//  - the Kerberos fakes log the call when it comes from the module (the
//    return address lies in the module's mapped range; libkrb5 calls some of
//    these itself), then forward to the real libkrb5, so PAC parsing and
//    verification stay real. krb5_unparse_name can be made to fail;
//  - the agent fakes log every call with copies of the name and the bytes,
//    and answer as steered;
//  - malloc and calloc forward to the next allocator (libc's, or the
//    sanitizer's in a sanitized build) and can fail exactly the Nth
//    allocation that the module makes on the calling thread.
//
// Call set_module() (or load_module()) before driving the module, and reset()
// between tests.
#ifndef QRL_TEST_FAKE_HOST_H
#define QRL_TEST_FAKE_HOST_H

#include <krb5/krb5.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authdata_table.h"

struct qrl_session;

namespace qrl_fake {

// A pointer value, stored inverted. The log keeps addresses of the module's
// blocks; kept plain, LeakSanitizer would take them for references and miss a
// leak of those blocks.
class Addr {
public:
  Addr() = default;
  explicit Addr(const void *p) : bits_(~reinterpret_cast<uintptr_t>(p)) {}
  const void *get() const {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<const void *>(~bits_);
  }

private:
  uintptr_t bits_ = ~uintptr_t{0};
};

enum class Call {
  // Kerberos functions, logged only when the module calls them.
  pac_parse,
  pac_verify,
  pac_free,
  unparse_name,
  free_unparsed_name,
  free_data_contents,
  ser_pack_int32,
  ser_pack_bytes,
  ser_unpack_int32,
  // Agent functions, always logged.
  is_self,
  session_open,
  send,
  session_close,
};

const char *call_name(Call call);

// One logged call. Which fields are set depends on the call:
//   pac_parse           data, length, pac (handle produced), result
//   pac_verify          pac, authtime, principal, server_key, privsvr_key,
//                       result
//   pac_free            pac
//   unparse_name        principal, name (text produced), name_on_entry,
//                       result
//   free_unparsed_name  name
//   free_data_contents  data (the krb5_data), bytes_ptr (its data member)
//   ser_pack_int32      value, result
//   ser_pack_bytes      data, length, result
//   ser_unpack_int32    value (as read), result
//   is_self             result (the answer given)
//   session_open        protocol, channel, session_on_entry, session (left
//                       there), result
//   send                session, name, text (copy of the name), authtime,
//                       endtime, data, length, bytes (copy), result
//   session_close       session, result
struct Event {
  Call call{};
  int64_t result = 0;
  Addr data;
  Addr bytes_ptr;
  size_t length = 0;
  Addr pac;
  Addr principal;
  Addr server_key;
  Addr privsvr_key;
  Addr name;
  Addr name_on_entry;
  Addr session;
  Addr session_on_entry;
  int32_t value = 0;
  int32_t protocol = 0;
  int32_t channel = 0;
  krb5_timestamp authtime = 0;
  krb5_timestamp endtime = 0;
  std::string text;
  std::vector<uint8_t> bytes;
};

// How the fakes answer. reset() restores these defaults.
struct Steering {
  int32_t is_self_answer = 0;    // qrlIsSelfQuorrald's answer
  bool open_leaves_null = false; // qrlSessionOpen leaves the handle null
  int open_result = 0;
  int send_result = 0;
  int close_result = 0;
  // Non-zero: krb5_unparse_name, called by the module, returns this code and
  // leaves the name untouched.
  krb5_error_code unparse_fails = 0;
};

// The handle that qrlSessionOpen hands out unless steered to leave null.
qrl_session *fake_session();

// Steering of the fakes. Not for use while another thread drives the module.
Steering &steer();

// Clears the log and the steering, disarms allocation failure and clears the
// calling thread's allocation figures.
void reset();

// Clears the log of calls and the log of module allocations; steering, an
// armed failure and the count of live blocks stay.
void clear_log();

// A copy of the log, in call order.
std::vector<Event> events();
// The logged calls, in order, without their arguments.
std::vector<Call> calls();
// How many calls of one kind were logged.
size_t count(Call call);
// The logged calls of one kind, in order.
std::vector<Event> events_of(Call call);

// Registers the module's mapped range from any address inside it.
void set_module(const void *address_in_module);

// Loads the stand-in libkvex.so.0 from kvex_path (so that the module's needed
// library is already present), then the module with RTLD_NOW | RTLD_LOCAL as
// the Kerberos library does, registers its range and returns its table.
// Aborts with a message when either cannot be loaded. Each path is loaded
// once per process; later calls return the same table.
const qrl_test::AuthdataTable *load_module(const char *module_path,
                                           const char *kvex_path);

// --- Allocations by the module, on the calling thread -----------------------

// The nth allocation (malloc or calloc) that the module makes on this thread
// from now on returns null; 1 is the next one. 0 disarms.
void fail_module_allocation(unsigned nth);
// Whether an armed failure has been served since it was armed.
bool allocation_failure_served();

struct Allocation {
  bool zeroed = false; // calloc rather than malloc
  size_t size = 0;
  uintptr_t caller_offset = 0; // return address, relative to the module base
  bool failed = false;
};
// The module's allocations on this thread since the last reset() or
// clear_log(), failed ones included (at most 64 are kept).
std::vector<Allocation> module_allocations();
// Blocks the module allocated on this thread since the last reset() that
// nobody has freed yet.
size_t live_module_blocks();

} // namespace qrl_fake

#endif
