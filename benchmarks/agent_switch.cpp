#include "agent_switch.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent_client"

namespace bench_agent {
namespace {

using IsSelfFn = int32_t (*)();
using OpenFn = int (*)(int32_t, int32_t, qrl_session **);
using SendFn = int (*)(qrl_session *, const char *, int32_t, int32_t,
                       const void *, uint32_t);
using CloseFn = int (*)(qrl_session *);

struct Kvex {
  IsSelfFn is_self = nullptr;
  OpenFn open = nullptr;
  SendFn send = nullptr;
  CloseFn close = nullptr;
};

// Shared by all callers. With mode starting as off, the exported functions never touch the table
// until set_mode asks for real.
Kvex kvex;
Mode mode = Mode::off;
uint64_t opens = 0;

// Never returns null: a missing name ends the program, so load_kvex stores usable pointers only.
void *lookup(void *handle, const char *name, const char *path) {
  void *sym = dlsym(handle, name);
  if (sym == nullptr) {
    (void)std::fprintf(
        stderr,
        "benchmark set-up failed: %s has no function %s: rebuild "
        "the stand-in library (target kvex)\n",
        path, name);
    std::exit(2);
  }
  return sym;
}

Kvex &loaded() {
  // Testing one pointer is enough, since load_kvex returns only when all four lookups succeeded.
  if (kvex.open == nullptr) {
    (void)std::fprintf(stderr,
                       "benchmark set-up failed: the agent functions were "
                       "used before load_kvex\n");
    std::abort();
  }
  return kvex;
}

} // namespace

void load_kvex(const char *kvex_path) {
  void *handle = dlopen(kvex_path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    (void)std::fprintf(
        stderr,
        "benchmark set-up failed: cannot load the stand-in client "
        "library: %s\nbuild it first (target kvex)\n",
        dlerror());
    std::exit(2);
  }
  // The lookup names the handle because a global search could find this program's exported
  // function of the same name, and real mode would then call itself.
  kvex.is_self = reinterpret_cast<IsSelfFn>(
      lookup(handle, "qrlIsSelfQuorrald", kvex_path));
  kvex.open =
      reinterpret_cast<OpenFn>(lookup(handle, "qrlSessionOpen", kvex_path));
  kvex.send = reinterpret_cast<SendFn>(
      lookup(handle, "qrlSendKVEXUserADW2KPAC", kvex_path));
  kvex.close =
      reinterpret_cast<CloseFn>(lookup(handle, "qrlSessionClose", kvex_path));
}

void set_mode(Mode m) { mode = m; }

uint64_t open_calls() { return opens; }

int32_t real_is_self() { return loaded().is_self(); }
int real_open(int32_t protocol, int32_t channel, qrl_session **session) {
  return loaded().open(protocol, channel, session);
}
int real_send(qrl_session *session, const char *client, int32_t authtime,
              int32_t endtime, const void *pac, uint32_t pac_length) {
  return loaded().send(session, client, authtime, endtime, pac, pac_length);
}
int real_close(qrl_session *session) { return loaded().close(session); }

} // namespace bench_agent

using bench_agent::Mode;

extern "C" {

int32_t qrlIsSelfQuorrald(void) {
  return bench_agent::mode == Mode::real ? bench_agent::real_is_self() : 0;
}

int qrlSessionOpen(int32_t protocol, int32_t channel, qrl_session **session) {
  // Counted before the mode is tested, so both modes count; direct calls to real_open do not.
  ++bench_agent::opens;
  if (bench_agent::mode == Mode::real)
    return bench_agent::real_open(protocol, channel, session);
  *session = nullptr;
  return -ENOENT;
}

int qrlSendKVEXUserADW2KPAC(qrl_session *session, const char *client,
                            int32_t authtime, int32_t endtime, const void *pac,
                            uint32_t pac_length) {
  if (bench_agent::mode == Mode::real)
    return bench_agent::real_send(session, client, authtime, endtime, pac,
                                  pac_length);
  return -EINVAL;
}

// The mode must stay the same from open to close: a session opened in real mode and closed in off
// mode gets -EINVAL and never reaches the library.
int qrlSessionClose(qrl_session *session) {
  if (bench_agent::mode == Mode::real)
    return bench_agent::real_close(session);
  return -EINVAL;
}

} // extern "C"
