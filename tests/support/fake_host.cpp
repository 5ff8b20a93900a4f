/*
 * Stands in for the process around the module: it replaces malloc, calloc and free, and implements
 * the agent client calls. Loading the module records its address range, and an allocation counts
 * as the module's when its return address lies in that range. Such allocations can be counted,
 * made to fail and followed until they are freed, with separate state for each thread. The agent
 * calls log what they receive in one record shared by all threads under a mutex, and answer as the
 * steering values say. A test resets this state, drives the module on the same thread and then
 * reads the results.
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

#include "agent_client"

namespace qrl_fake {
namespace {

// --- The module's mapped range ---------------------------------------------

std::atomic<uintptr_t> module_lo{0};
// Together with module_lo this is a half-open range. While both are 0 no address matches, so
// allocations made before set_module count as the host's.
std::atomic<uintptr_t> module_hi{0};

bool from_module(const void *return_address) {
  const auto a = reinterpret_cast<uintptr_t>(return_address);
  return a >= module_lo.load(std::memory_order_relaxed) &&
         a < module_hi.load(std::memory_order_relaxed);
}

struct RangeSearch {
  uintptr_t address;
  uintptr_t lo;
  uintptr_t hi;
};

// Callback for dl_iterate_phdr, where a nonzero return stops the walk. The address must lie inside
// one loadable segment, but the reported range spans all of them: with a base of 0x7000 and
// segments at 0 to 0x1000 and 0x2000 to 0x2800, it is 0x7000 to 0x9800.
int find_range(dl_phdr_info *info, size_t, void *arg) {
  auto *search = static_cast<RangeSearch *>(arg);
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD)
      continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    lo = std::min(lo, start);
    hi = std::max(hi, end);
    if (search->address >= start && search->address < end)
      inside = true;
  }
  if (!inside)
    return 0;
  search->lo = lo;
  search->hi = hi;
  return 1;
}

void set_module(const void *address_in_module) {
  RangeSearch search{reinterpret_cast<uintptr_t>(address_in_module), 0, 0};
  if (dl_iterate_phdr(find_range, &search) == 0) {
    (void)std::fprintf(stderr,
                       "fake host: address %p lies in no loaded object\n",
                       address_in_module);
    std::abort();
  }
  // An upper end of 0 makes the range empty while the lower end is replaced.
  module_hi.store(0);
  module_lo.store(search.lo);
  module_hi.store(search.hi);
}

// --- Allocation --------------------------------------------------------------

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using free_fn = void (*)(void *);

std::atomic<malloc_fn> real_malloc{nullptr};
std::atomic<calloc_fn> real_calloc{nullptr};
std::atomic<free_fn> real_free{nullptr};

// dlsym may itself allocate while the real allocator is being looked up; those
// few blocks come from here and are never given back.
alignas(16) unsigned char arena[64 * 1024];
// Offset of the next unused byte; it only grows.
std::atomic<size_t> arena_used{0};

bool in_arena(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return b >= arena && b < arena + sizeof arena;
}

// Sizes are rounded up to a multiple of 16 to keep each block aligned, so 20 takes 32 bytes. The
// atomic add gives threads that allocate at the same time separate pieces.
void *arena_alloc(size_t size) {
  const size_t rounded = (size + 15) & ~size_t{15};
  const size_t at = arena_used.fetch_add(rounded);
  if (at + rounded > sizeof arena)
    return nullptr;
  return arena + at; // zero from the start, never reused
}

// Limit on the blocks followed per thread. A module block allocated while the list is full is
// handed out as usual but not listed.
constexpr unsigned kLiveSize = 256;

// Per-thread allocation state. Plain data so that the thread-local needs no
// constructor call inside malloc. The live blocks are kept inverted, so that
// LeakSanitizer does not take them for references and miss a leak.
struct ThreadAlloc {
  unsigned fail_countdown; // 0: disarmed
  bool served;
  bool resolving;
  size_t count;
  unsigned live_count;
  uintptr_t live[kLiveSize];
};
thread_local ThreadAlloc t_alloc;

// Returns false only when dlsym, called below on this thread, allocates and so comes back here;
// the caller then uses the arena. Without the resolving flag that would recurse without end.
bool resolve_allocator() {
  if (real_free.load(std::memory_order_acquire) != nullptr)
    return true;
  if (t_alloc.resolving)
    return false;
  t_alloc.resolving = true;
  real_malloc.store(reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc")));
  real_calloc.store(reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc")));
  // Stored last and with release order, because the test at the top looks only at real_free: a
  // thread that sees it set also sees the other two.
  real_free.store(reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free")),
                  std::memory_order_release);
  t_alloc.resolving = false;
  if (real_malloc.load() == nullptr || real_calloc.load() == nullptr ||
      real_free.load() == nullptr) {
    // Written with a plain write, since stdio might allocate and no allocator is available at this
    // point.
    static const char msg[] = "fake host: cannot find the next malloc, calloc "
                              "or free (dlsym RTLD_NEXT failed)\n";
    (void)!write(2, msg, sizeof msg - 1);
    std::abort();
  }
  return true;
}

// Decides, for an allocation by the module, whether it is the one to fail.
bool module_allocation_fails() {
  // With a countdown of 3, two allocations pass and the third fails. The countdown is then 0,
  // which disarms it, so later allocations succeed again.
  ThreadAlloc &t = t_alloc;
  if (t.fail_countdown == 0)
    return false;
  if (--t.fail_countdown != 0)
    return false;
  t.served = true;
  return true;
}

// Runs for frees from any caller, since a block of the module's may be released by other code. It
// searches only the calling thread's list, and the last entry fills the gap because order does not
// matter.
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

// The caller address has to be taken in malloc or calloc itself; taken here it would point into
// this file. A failing allocation is still counted, but it does not reach the real allocator.
void *allocate(const void *caller, size_t count, size_t size, bool zeroed) {
  const bool mine = from_module(caller);
  if (mine)
    ++t_alloc.count;
  if (mine && module_allocation_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  // The real calloc checks the product for overflow itself, so only the arena path has to do it
  // here. Arena memory is zero already, which also serves calloc.
  if (!resolve_allocator()) {
    size_t total = 0;
    return __builtin_mul_overflow(count, size, &total) ? nullptr
                                                       : arena_alloc(total);
  }
  void *block = zeroed
                    ? real_calloc.load(std::memory_order_relaxed)(count, size)
                    : real_malloc.load(std::memory_order_relaxed)(size);
  if (mine && block != nullptr && t_alloc.live_count < kLiveSize)
    t_alloc.live[t_alloc.live_count++] = ~reinterpret_cast<uintptr_t>(block);
  return block;
}

// --- The agent ---------------------------------------------------------------

std::mutex agent_mutex;
// Read by the agent functions under agent_mutex.
Steering steering;

// Handles handed out, one per session; a session's handle is the address of
// its slot. Kept in a plain array so that a handle is never a heap block.
constexpr size_t kMaxSessions = 1024;
char handles[kMaxSessions];

struct AgentRecord {
  std::vector<Session> sessions;
  std::vector<std::string> calls;
  std::vector<std::string> misuses;
};
AgentRecord &record() {
  static auto *r = new AgentRecord; // outlives static destructors
  return *r;
}

// The session a handle stands for, or null when it is none of ours.
Session *session_of(qrl_session *handle) {
  // Slot n belongs to session n. With two sessions recorded, a handle to slot 2 is in the array
  // but gives null. The pointer returned is valid only while agent_mutex is held, as a later open
  // may move the sessions.
  const auto *h = reinterpret_cast<const char *>(handle);
  if (h < handles || h >= handles + kMaxSessions)
    return nullptr;
  const auto index = static_cast<size_t>(h - handles);
  auto &sessions = record().sessions;
  return index < sessions.size() ? &sessions[index] : nullptr;
}

} // namespace

const qrl_test::AuthdataTable *load_module(const char *module_path,
                                           const char *kvex_path) {
  // Loaded ahead of the module, because the dynamic loader reuses an object already loaded under
  // the soname that a dependency asks for.
  if (kvex_path != nullptr &&
      dlopen(kvex_path, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    (void)std::fprintf(stderr, "fake host: cannot load the stand-in %s: %s\n",
                       kvex_path, dlerror());
    std::abort();
  }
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
  // The table is data inside the module, so its address is enough to find the module's range.
  set_module(table);
  return static_cast<const qrl_test::AuthdataTable *>(table);
}

// Clears the allocation state of the calling thread only, and forgets live blocks without freeing
// them. The module's range is kept. clear_agent takes agent_mutex itself, so it has to run outside
// the locked block.
void reset() {
  clear_agent();
  {
    const std::lock_guard<std::mutex> lock(agent_mutex);
    steering = Steering{};
  }
  t_alloc.fail_countdown = 0;
  t_alloc.served = false;
  t_alloc.count = 0;
  t_alloc.live_count = 0;
}

// Counts from the next module allocation on this thread: 1 fails that one, and 0 disarms.
void fail_module_allocation(unsigned nth) {
  t_alloc.fail_countdown = nth;
  t_alloc.served = false;
}

bool allocation_failure_served() { return t_alloc.served; }

size_t module_allocation_count() { return t_alloc.count; }

size_t live_module_blocks() { return t_alloc.live_count; }

// Gives direct access without the lock, so set the values while no other thread is in an agent
// call. They hold until reset.
Steering &steer() { return steering; }

std::vector<Session> sessions() {
  const std::lock_guard<std::mutex> lock(agent_mutex);
  return record().sessions;
}

// Ordered by session and not by time of sending: sends to A, B and A again come out as both of
// A's, then B's.
std::vector<Delivery> deliveries() {
  const std::lock_guard<std::mutex> lock(agent_mutex);
  std::vector<Delivery> out;
  for (const Session &s : record().sessions)
    out.insert(out.end(), s.deliveries.begin(), s.deliveries.end());
  return out;
}

std::vector<std::string> agent_calls() {
  const std::lock_guard<std::mutex> lock(agent_mutex);
  return record().calls;
}

std::vector<std::string> agent_misuses() {
  const std::lock_guard<std::mutex> lock(agent_mutex);
  return record().misuses;
}

void clear_agent() {
  const std::lock_guard<std::mutex> lock(agent_mutex);
  // Swapped out rather than cleared, so that the storage is given back.
  std::vector<Session>().swap(record().sessions);
  std::vector<std::string>().swap(record().calls);
  std::vector<std::string>().swap(record().misuses);
}

} // namespace qrl_fake

// --- The interposed functions ------------------------------------------------
// NOLINTBEGIN(cert-dcl58-cpp,readability-inconsistent-declaration-parameter-name)

extern "C" {

void *malloc(size_t size) {
  return qrl_fake::allocate(__builtin_return_address(0), 1, size, false);
}

void *calloc(size_t count, size_t size) {
  return qrl_fake::allocate(__builtin_return_address(0), count, size, true);
}

void free(void *block) {
  // The real allocator does not know arena blocks, so they must not reach its free.
  if (block == nullptr || qrl_fake::in_arena(block))
    return;
  qrl_fake::forget_block(block);
  if (!qrl_fake::resolve_allocator())
    return; // only while the allocator is being looked up: keep the block
  qrl_fake::real_free.load(std::memory_order_relaxed)(block);
}

int32_t qrlIsSelfQuorrald(void) {
  const std::lock_guard<std::mutex> lock(qrl_fake::agent_mutex);
  qrl_fake::record().calls.emplace_back("is_self");
  return qrl_fake::steering.is_self_answer;
}

int qrlSessionOpen(int32_t protocol, int32_t channel, qrl_session **session) {
  const std::lock_guard<std::mutex> lock(qrl_fake::agent_mutex);
  auto &r = qrl_fake::record();
  r.calls.emplace_back("open");
  if (session == nullptr) {
    r.misuses.emplace_back("open without a place for the handle");
    return -EINVAL;
  }
  // No session is recorded when the handle is null. The result below is chosen separately, so a
  // test can pair success with a null handle, or an error with a usable one.
  if (qrl_fake::steering.open_leaves_null ||
      r.sessions.size() == qrl_fake::kMaxSessions) {
    *session = nullptr;
  } else {
    *session =
        reinterpret_cast<qrl_session *>(&qrl_fake::handles[r.sessions.size()]);
    qrl_fake::Session s;
    s.protocol = protocol;
    s.channel = channel;
    r.sessions.push_back(std::move(s));
  }
  return qrl_fake::steering.open_result;
}

int qrlSendKVEXUserADW2KPAC(qrl_session *session, const char *client,
                            int32_t authtime, int32_t endtime, const void *pac,
                            uint32_t pac_length) {
  const std::lock_guard<std::mutex> lock(qrl_fake::agent_mutex);
  auto &r = qrl_fake::record();
  r.calls.emplace_back("send");
  qrl_fake::Session *s = qrl_fake::session_of(session);
  if (s == nullptr || s->closed) {
    r.misuses.emplace_back(s == nullptr ? "send on a handle never handed out"
                                        : "send on a closed session");
    return -EINVAL;
  }
  if (client == nullptr || (pac == nullptr && pac_length != 0)) {
    r.misuses.emplace_back("send without a client name or PAC bytes");
    return -EINVAL;
  }
  qrl_fake::Delivery d;
  d.client = client;
  d.authtime = authtime;
  d.endtime = endtime;
  const auto *b = static_cast<const uint8_t *>(pac);
  // Copied, so that the record stays valid after the caller releases its buffer. The delivery is
  // kept even when send_result reports an error.
  d.pac.assign(b, b + pac_length);
  s->deliveries.push_back(std::move(d));
  return qrl_fake::steering.send_result;
}

int qrlSessionClose(qrl_session *session) {
  const std::lock_guard<std::mutex> lock(qrl_fake::agent_mutex);
  auto &r = qrl_fake::record();
  r.calls.emplace_back("close");
  qrl_fake::Session *s = qrl_fake::session_of(session);
  if (s == nullptr || s->closed) {
    r.misuses.emplace_back(s == nullptr ? "close of a handle never handed out"
                                        : "close of a closed session");
    return -EINVAL;
  }
  // Closed whatever close_result says, so a second close counts as misuse. The entry stays in the
  // list, which keeps its slot from being handed out again before clear_agent.
  s->closed = true;
  return qrl_fake::steering.close_result;
}

} // extern "C"

// NOLINTEND(cert-dcl58-cpp,readability-inconsistent-declaration-parameter-name)
