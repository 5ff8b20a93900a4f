/*
 * Replaces malloc, calloc, free, a set of libkrb5 functions and the qrl session calls inside a
 * test process, so that a test can see and steer what a loaded module does. load_module maps the
 * module and set_module stores its address range; the allocator and libkrb5 wrappers then compare
 * their return address with that range to tell the module's calls from others. The libkrb5
 * wrappers forward to the real function, while the qrl functions answer from the steering values.
 * Events from all threads share one locked list, but allocation failures and counts are kept per
 * thread, so they must be armed and read on the thread that runs the module.
 */
#include "fake_host.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent_client"

namespace qrl_fake {
namespace {

// --- The module's mapped range ---------------------------------------------

std::atomic<uintptr_t> module_lo{0};
// With both ends 0 the range is empty, so no call counts as the module's until set_module has run.
std::atomic<uintptr_t> module_hi{0};

// Tests the immediate caller only: when the module calls libkrb5 and libkrb5 calls malloc, that
// malloc is not the module's.
bool from_module(const void *return_address) {
  const auto a = reinterpret_cast<uintptr_t>(return_address);
  return a >= module_lo.load(std::memory_order_relaxed) &&
         a < module_hi.load(std::memory_order_relaxed);
}

// address is the input; lo and hi are filled in only when an object matches.
struct RangeSearch {
  uintptr_t address;
  uintptr_t lo;
  uintptr_t hi;
};

// Callback for dl_iterate_phdr, which stops at the first nonzero return and passes it on. Load
// segments at 0x1000-0x2000 and 0x3000-0x3800 give lo 0x1000 and hi 0x3800.
int find_range(dl_phdr_info *info, size_t, void *arg) {
  auto *search = static_cast<RangeSearch *>(arg);
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD)
      continue;
    // p_vaddr is relative to where the object was loaded, so the load address has to be added.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    lo = std::min(lo, start);
    hi = std::max(hi, end);
    // The address must lie in a segment, not just between the lowest and highest one, or an object
    // mapped into a gap could be mistaken for this one.
    if (search->address >= start && search->address < end)
      inside = true;
  }
  if (!inside)
    return 0;
  search->lo = lo;
  search->hi = hi;
  return 1;
}

// --- The log -----------------------------------------------------------------

std::mutex log_mutex;
// The vector is never deleted, so wrappers that run during process exit still find a valid log.
std::vector<Event> &log_store() {
  static auto *store = new std::vector<Event>; // outlives static destructors
  return *store;
}

// push_back may allocate and so enter the malloc wrapper while the lock is held. That cannot
// deadlock, because the allocation path never takes log_mutex.
void log(Event &&event) {
  const std::lock_guard<std::mutex> lock(log_mutex);
  log_store().push_back(std::move(event));
}

// Read by the wrappers without a lock, so set it before the calls under test start.
Steering steering;

// --- Forwarding to the real libkrb5 ------------------------------------------

void *next_symbol(const char *name) {
  // RTLD_NEXT skips this object's own definition; a default lookup could return the wrapper
  // itself, which would then call itself without end.
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    // The test program does not link libkrb5 itself: load it.
    void *lib = dlopen("libkrb5.so.3", RTLD_NOW | RTLD_GLOBAL);
    // The handle is never closed, since the wrappers keep the function pointers for the rest of
    // the process.
    if (lib != nullptr)
      symbol = dlsym(lib, name);
  }
  if (symbol == nullptr) {
    (void)std::fprintf(stderr,
                       "fake host: cannot find the real %s in libkrb5.so.3; "
                       "install libkrb5-3 or link the test with libkrb5\n",
                       name);
    std::abort();
  }
  return symbol;
}

// The name is not checked against Fn, so a mismatch would show only at the call. QRL_REAL derives
// both from one identifier.
template <typename Fn> Fn real(const char *name) {
  return reinterpret_cast<Fn>(next_symbol(name));
}

// The static local makes each wrapper look up its function once, on its first call, and C++ makes
// that initialisation thread-safe.
#define QRL_REAL(fn)                                                           \
  static const auto real_fn = qrl_fake::real<decltype(&(fn))>(#fn) // NOLINT

// --- Allocation
// ----------------------------------------------------------------

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using free_fn = void (*)(void *);

// real_free is stored last with release order and tested first with acquire order, so a thread
// that sees it set also sees the other two.
std::atomic<malloc_fn> real_malloc{nullptr};
std::atomic<calloc_fn> real_calloc{nullptr};
std::atomic<free_fn> real_free{nullptr};

// dlsym may itself allocate while the real allocator is being looked up; those
// few blocks come from here and are never given back.
alignas(16) unsigned char arena[64 * 1024];
// Grows only; the atomic add gives threads that allocate at the same time separate pieces.
std::atomic<size_t> arena_used{0};

// free must recognise these blocks, because the real allocator never handed them out and would
// fail on them.
bool in_arena(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return b >= arena && b < arena + sizeof arena;
}

// Rounding up to a multiple of 16 keeps each block aligned as malloc promises: a request for 20
// bytes takes 32.
void *arena_alloc(size_t size) {
  const size_t rounded = (size + 15) & ~size_t{15};
  const size_t at = arena_used.fetch_add(rounded);
  if (at + rounded > sizeof arena)
    return nullptr;
  return arena + at; // zero from the start, never reused
}

// Fixed arrays let the tracking run inside malloc without allocating. Past 64 logged attempts or
// 256 live blocks, further entries are dropped, so the counts stop there.
constexpr unsigned kLogSize = 64;
constexpr unsigned kLiveSize = 256;

// Per-thread allocation state. Plain data so that the thread-local needs no
// constructor call inside malloc.
struct ThreadAlloc {
  unsigned fail_countdown; // 0: disarmed
  // Set once the armed failure has been delivered, which tells a test whether the code reached
  // that allocation at all.
  bool served;
  bool resolving;
  unsigned logged;
  Allocation log[kLogSize];
  unsigned live_count;
  // Stored as the bitwise complement, so that a leak checker scanning memory does not take this
  // table for a reference to the block.
  uintptr_t live[kLiveSize]; // inverted, like Addr
};
// Per thread, so a failure armed here does not hit other threads. A block must be freed on the
// thread that allocated it to leave the live list.
thread_local ThreadAlloc t_alloc;

// Returns false only to a call made from inside the lookup on the same thread; the caller must
// then manage without the real allocator.
bool resolve_allocator() {
  if (real_free.load(std::memory_order_acquire) != nullptr)
    return true;
  // dlsym below may call calloc, which comes back here; without this test the lookup would
  // recurse.
  if (t_alloc.resolving)
    return false;
  t_alloc.resolving = true;
  real_malloc.store(reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc")));
  real_calloc.store(reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc")));
  real_free.store(reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free")),
                  std::memory_order_release);
  t_alloc.resolving = false;
  if (real_malloc.load() == nullptr || real_calloc.load() == nullptr ||
      real_free.load() == nullptr) {
    // Written with write and not stdio, which might allocate while there is no allocator to serve
    // it.
    static const char msg[] = "fake host: cannot find the next malloc, calloc "
                              "or free (dlsym RTLD_NEXT failed)\n";
    (void)!write(2, msg, sizeof msg - 1);
    std::abort();
  }
  return true;
}

// Decides, for an allocation by the module, whether it is the one to fail.
bool module_allocation_fails() {
  ThreadAlloc &t = t_alloc;
  if (t.fail_countdown == 0)
    return false;
  // With a countdown of 3, two allocations pass and the third fails. The count then rests at 0, so
  // later ones succeed again.
  if (--t.fail_countdown != 0)
    return false;
  t.served = true;
  return true;
}

// A failed attempt is logged with failed set but does not enter the live list, since there is no
// block to free.
void note_module_allocation(const void *caller, void *block, size_t size,
                            bool zeroed) {
  ThreadAlloc &t = t_alloc;
  if (t.logged < kLogSize) {
    Allocation &a = t.log[t.logged++];
    a.zeroed = zeroed;
    a.size = size;
    // An offset from the module's start stays the same from run to run, although the load address
    // changes.
    a.caller_offset = reinterpret_cast<uintptr_t>(caller) -
                      module_lo.load(std::memory_order_relaxed);
    a.failed = block == nullptr;
  }
  if (block != nullptr && t.live_count < kLiveSize)
    t.live[t.live_count++] = ~reinterpret_cast<uintptr_t>(block);
}

// The last entry fills the gap, so the order of the list is not kept. A block that is not listed
// changes nothing.
void forget_block(const void *block) {
  ThreadAlloc &t = t_alloc;
  const uintptr_t key = ~reinterpret_cast<uintptr_t>(block);
  for (unsigned i = 0; i < t.live_count; ++i) {
    if (t.live[i] == key) {
      t.live[i] = t.live[--t.live_count];
      return;
    }
  }
}

// Shared path of malloc and calloc. caller must be read in the exported function itself, as a
// return address taken here would point into this object.
void *allocate(const void *caller, size_t count, size_t size, bool zeroed) {
  const bool mine = from_module(caller);
  size_t total = 0;
  // The overflowed size is only for the log: the real calloc still gets count and size and does
  // its own check.
  if (__builtin_mul_overflow(count, size, &total))
    total = SIZE_MAX;
  // Decided before any real allocation, so a forced failure leaves no block behind.
  if (mine && module_allocation_fails()) {
    note_module_allocation(caller, nullptr, total, zeroed);
    errno = ENOMEM;
    return nullptr;
  }
  // Reached while the lookup is running; such a block is neither logged nor counted as live.
  if (!resolve_allocator())
    return arena_alloc(total);
  // The malloc branch passes size alone, which is right because malloc calls this with a count of
  // 1.
  void *block = zeroed
                    ? real_calloc.load(std::memory_order_relaxed)(count, size)
                    : real_malloc.load(std::memory_order_relaxed)(size);
  if (mine)
    note_module_allocation(caller, block, total, zeroed);
  return block;
}

} // namespace

const char *call_name(Call call) {
  switch (call) {
  case Call::pac_parse:
    return "krb5_pac_parse";
  case Call::pac_verify:
    return "krb5_pac_verify";
  case Call::pac_free:
    return "krb5_pac_free";
  case Call::unparse_name:
    return "krb5_unparse_name";
  case Call::free_unparsed_name:
    return "krb5_free_unparsed_name";
  case Call::free_data_contents:
    return "krb5_free_data_contents";
  case Call::ser_pack_int32:
    return "krb5_ser_pack_int32";
  case Call::ser_pack_bytes:
    return "krb5_ser_pack_bytes";
  case Call::ser_unpack_int32:
    return "krb5_ser_unpack_int32";
  case Call::is_self:
    return "qrlIsSelfQuorrald";
  case Call::session_open:
    return "qrlSessionOpen";
  case Call::send:
    return "qrlSendKVEXUserADW2KPAC";
  case Call::session_close:
    return "qrlSessionClose";
  }
  return "?";
}

// The address of a static byte gives a handle that is not null and stays the same, so tests can
// compare it. It must not be dereferenced as a session.
qrl_session *fake_session() {
  static char token;
  return reinterpret_cast<qrl_session *>(&token);
}

Steering &steer() { return steering; }

// Run between tests. The allocation state is cleared for the calling thread only, and blocks still
// live are forgotten, so freeing them later does not change the count.
void reset() {
  {
    const std::lock_guard<std::mutex> lock(log_mutex);
    // Give the storage back, so that stale entries are not scanned as
    // references by LeakSanitizer.
    std::vector<Event>().swap(log_store());
  }
  steering = Steering{};
  t_alloc.fail_countdown = 0;
  t_alloc.served = false;
  t_alloc.logged = 0;
  t_alloc.live_count = 0;
}

// Keeps the steering, an armed failure and the live blocks, so a test can drop the events of its
// setup and still check at the end that everything was freed.
void clear_log() {
  {
    const std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<Event>().swap(log_store());
  }
  t_alloc.logged = 0;
}

// Returns a copy made under the lock, so later calls do not change what the test is looking at.
std::vector<Event> events() {
  const std::lock_guard<std::mutex> lock(log_mutex);
  return log_store();
}

std::vector<Call> calls() {
  const std::lock_guard<std::mutex> lock(log_mutex);
  std::vector<Call> out;
  out.reserve(log_store().size());
  for (const Event &e : log_store())
    out.push_back(e.call);
  return out;
}

size_t count(Call call) {
  const std::lock_guard<std::mutex> lock(log_mutex);
  size_t n = 0;
  for (const Event &e : log_store())
    n += e.call == call ? 1 : 0;
  return n;
}

std::vector<Event> events_of(Call call) {
  const std::lock_guard<std::mutex> lock(log_mutex);
  std::vector<Event> out;
  for (const Event &e : log_store())
    if (e.call == call)
      out.push_back(e);
  return out;
}

// Any address inside a load segment of the module will do. One that lies in no loaded object
// aborts, because the wrappers would otherwise record nothing.
void set_module(const void *address_in_module) {
  RangeSearch search{reinterpret_cast<uintptr_t>(address_in_module), 0, 0};
  if (dl_iterate_phdr(find_range, &search) == 0) {
    (void)std::fprintf(
        stderr,
        "fake host: address %p lies in no loaded object; pass an "
        "address inside the module\n",
        address_in_module);
    std::abort();
  }
  // While the upper end is 0 no address is below it, so the range is empty as the lower end
  // changes.
  module_hi.store(0);
  module_lo.store(search.lo);
  module_hi.store(search.hi);
}

// The library at kvex_path, if given, is loaded before the module. The handles are never closed,
// so the returned table stays valid.
const qrl_test::AuthdataTable *load_module(const char *module_path,
                                           const char *kvex_path) {
  if (kvex_path != nullptr &&
      dlopen(kvex_path, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    (void)std::fprintf(stderr, "fake host: cannot load the stand-in %s: %s\n",
                       kvex_path, dlerror());
    std::abort();
  }
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a test. On a first
  // load the range is not yet set, so calls from the module's initialisers are not recorded.
  void *module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    (void)std::fprintf(stderr,
                       "fake host: cannot load the module %s: %s\n"
                       "build the qrl_pac target first\n",
                       module_path, dlerror());
    std::abort();
  }
  void *table = dlsym(module, "authdata_client_0");
  if (table == nullptr) {
    (void)std::fprintf(stderr, "fake host: %s has no authdata_client_0: %s\n",
                       module_path, dlerror());
    std::abort();
  }
  // The table is the module's own data, so its address also serves to find the range.
  set_module(table);
  return static_cast<const qrl_test::AuthdataTable *>(table);
}

// Counts from 1: 1 fails the module's next allocation on this thread, and 0 disarms.
void fail_module_allocation(unsigned nth) {
  t_alloc.fail_countdown = nth;
  t_alloc.served = false;
}

bool allocation_failure_served() { return t_alloc.served; }

// Holds failed attempts too, in call order, up to the size of the log.
std::vector<Allocation> module_allocations() {
  return {t_alloc.log, t_alloc.log + t_alloc.logged};
}

size_t live_module_blocks() { return t_alloc.live_count; }

} // namespace qrl_fake

using qrl_fake::Addr;
using qrl_fake::Call;
using qrl_fake::Event;
using qrl_fake::from_module;

// --- The interposed functions ------------------------------------------------
// NOLINTBEGIN(cert-dcl58-cpp,readability-inconsistent-declaration-parameter-name)

extern "C" {

void *malloc(size_t size) {
  return qrl_fake::allocate(__builtin_return_address(0), 1, size, false);
}

void *calloc(size_t count, size_t size) {
  return qrl_fake::allocate(__builtin_return_address(0), count, size, true);
}

// Null and arena blocks stop here. Any other block is struck off whoever frees it, since a block
// the module allocated may be released by the library or the test.
void free(void *block) {
  if (block == nullptr || qrl_fake::in_arena(block))
    return;
  qrl_fake::forget_block(block);
  if (!qrl_fake::resolve_allocator())
    return; // only while the allocator is being looked up: keep the block
  qrl_fake::real_free.load(std::memory_order_relaxed)(block);
}

krb5_error_code krb5_pac_parse(krb5_context context, const void *ptr,
                               size_t len, krb5_pac *pac) {
  QRL_REAL(krb5_pac_parse);
  const bool mine = from_module(__builtin_return_address(0));
  const krb5_error_code ret = real_fn(context, ptr, len, pac);
  if (mine) {
    Event e;
    e.call = Call::pac_parse;
    e.data = Addr(ptr);
    e.length = len;
    // The output is read only on success, as a failed call need not have set it.
    e.pac = Addr(ret == 0 ? *pac : nullptr);
    e.result = ret;
    qrl_fake::log(std::move(e));
  }
  return ret;
}

// NOLINTNEXTLINE(misc-misplaced-const): as libkrb5 declares it
krb5_error_code krb5_pac_verify(krb5_context context, const krb5_pac pac,
                                krb5_timestamp authtime,
                                krb5_const_principal principal,
                                const krb5_keyblock *server,
                                const krb5_keyblock *privsvr) {
  // The principal and keys are logged as addresses, so a test can check which ones were passed,
  // null included, but not their contents.
  QRL_REAL(krb5_pac_verify);
  const bool mine = from_module(__builtin_return_address(0));
  const krb5_error_code ret =
      real_fn(context, pac, authtime, principal, server, privsvr);
  if (mine) {
    Event e;
    e.call = Call::pac_verify;
    e.pac = Addr(pac);
    e.authtime = authtime;
    e.principal = Addr(principal);
    e.server_key = Addr(server);
    e.privsvr_key = Addr(privsvr);
    e.result = ret;
    qrl_fake::log(std::move(e));
  }
  return ret;
}

void krb5_pac_free(krb5_context context, krb5_pac pac) {
  QRL_REAL(krb5_pac_free);
  if (from_module(__builtin_return_address(0))) {
    Event e;
    e.call = Call::pac_free;
    e.pac = Addr(pac);
    qrl_fake::log(std::move(e));
  }
  real_fn(context, pac);
}

krb5_error_code krb5_unparse_name(krb5_context context,
                                  krb5_const_principal principal, char **name) {
  QRL_REAL(krb5_unparse_name);
  if (!from_module(__builtin_return_address(0)))
    return real_fn(context, principal, name);
  Event e;
  e.call = Call::unparse_name;
  e.principal = Addr(principal);
  // Read before the call overwrites it, which shows what the module had in the variable. The
  // module must therefore pass a valid pointer.
  e.name_on_entry = Addr(*name);
  // A nonzero steering value is returned without calling the real function, so *name keeps its
  // entry value and there is nothing to free.
  const krb5_error_code fails = qrl_fake::steering.unparse_fails;
  const krb5_error_code ret =
      fails != 0 ? fails : real_fn(context, principal, name);
  e.name = Addr(ret == 0 ? *name : nullptr);
  e.result = ret;
  qrl_fake::log(std::move(e));
  return ret;
}

void krb5_free_unparsed_name(krb5_context context, char *val) {
  QRL_REAL(krb5_free_unparsed_name);
  if (from_module(__builtin_return_address(0))) {
    Event e;
    e.call = Call::free_unparsed_name;
    e.name = Addr(val);
    qrl_fake::log(std::move(e));
  }
  real_fn(context, val);
}

void krb5_free_data_contents(krb5_context context, krb5_data *val) {
  QRL_REAL(krb5_free_data_contents);
  if (from_module(__builtin_return_address(0))) {
    Event e;
    e.call = Call::free_data_contents;
    e.data = Addr(val);
    // Has to be read before the real call, which frees the buffer and clears the pointer.
    e.bytes_ptr = Addr(val != nullptr ? val->data : nullptr);
    qrl_fake::log(std::move(e));
  }
  real_fn(context, val);
}

krb5_error_code krb5_ser_pack_int32(krb5_int32 value, krb5_octet **cursor,
                                    size_t *remain) {
  QRL_REAL(krb5_ser_pack_int32);
  const bool mine = from_module(__builtin_return_address(0));
  const krb5_error_code ret = real_fn(value, cursor, remain);
  if (mine) {
    Event e;
    e.call = Call::ser_pack_int32;
    // An input, so it is logged even when packing fails, for instance because too little room
    // remains.
    e.value = value;
    e.result = ret;
    qrl_fake::log(std::move(e));
  }
  return ret;
}

krb5_error_code krb5_ser_pack_bytes(krb5_octet *bytes, size_t length,
                                    krb5_octet **cursor, size_t *remain) {
  QRL_REAL(krb5_ser_pack_bytes);
  const bool mine = from_module(__builtin_return_address(0));
  const krb5_error_code ret = real_fn(bytes, length, cursor, remain);
  if (mine) {
    Event e;
    e.call = Call::ser_pack_bytes;
    // Only the address and length are kept; the bytes themselves are not copied.
    e.data = Addr(bytes);
    e.length = length;
    e.result = ret;
    qrl_fake::log(std::move(e));
  }
  return ret;
}

krb5_error_code krb5_ser_unpack_int32(krb5_int32 *value, krb5_octet **cursor,
                                      size_t *remain) {
  QRL_REAL(krb5_ser_unpack_int32);
  const bool mine = from_module(__builtin_return_address(0));
  const krb5_error_code ret = real_fn(value, cursor, remain);
  if (mine) {
    Event e;
    e.call = Call::ser_unpack_int32;
    // After a failure the output may be unset, so 0 is logged in its place.
    e.value = ret == 0 ? *value : 0;
    e.result = ret;
    qrl_fake::log(std::move(e));
  }
  return ret;
}

// Has no range check, so this and the other qrl functions log each call, whoever makes it.
int32_t qrlIsSelfQuorrald(void) {
  Event e;
  e.call = Call::is_self;
  e.result = qrl_fake::steering.is_self_answer;
  qrl_fake::log(std::move(e));
  return qrl_fake::steering.is_self_answer;
}

// The handle and the result are steered separately, so a test can pair a failure code with a
// handle, or success with null.
int qrlSessionOpen(int32_t protocol, int32_t channel, qrl_session **session) {
  Event e;
  e.call = Call::session_open;
  e.protocol = protocol;
  e.channel = channel;
  e.session_on_entry = Addr(*session);
  *session =
      qrl_fake::steering.open_leaves_null ? nullptr : qrl_fake::fake_session();
  e.session = Addr(*session);
  e.result = qrl_fake::steering.open_result;
  qrl_fake::log(std::move(e));
  return qrl_fake::steering.open_result;
}

int qrlSendKVEXUserADW2KPAC(qrl_session *session, const char *client,
                            int32_t authtime, int32_t endtime, const void *pac,
                            uint32_t pac_length) {
  Event e;
  e.call = Call::send;
  e.session = Addr(session);
  e.name = Addr(client);
  // The name and the PAC are copied as well as their addresses, so a test can still compare the
  // contents after the module has freed its buffers.
  if (client != nullptr)
    e.text = client;
  e.authtime = authtime;
  e.endtime = endtime;
  e.data = Addr(pac);
  e.length = pac_length;
  if (pac != nullptr && pac_length != 0) {
    const auto *b = static_cast<const uint8_t *>(pac);
    e.bytes.assign(b, b + pac_length);
  }
  e.result = qrl_fake::steering.send_result;
  qrl_fake::log(std::move(e));
  return qrl_fake::steering.send_result;
}

// Nothing is released, so closing the same handle twice does no harm and shows up as two events.
int qrlSessionClose(qrl_session *session) {
  Event e;
  e.call = Call::session_close;
  e.session = Addr(session);
  e.result = qrl_fake::steering.close_result;
  qrl_fake::log(std::move(e));
  return qrl_fake::steering.close_result;
}

} // extern "C"

// NOLINTEND(cert-dcl58-cpp,readability-inconsistent-declaration-parameter-name)
