// What the load checks (module, module where libkrb5 is private, first
// accept, agent session) share: how the Kerberos library opens a plug-in,
// the table it reads, what a loading child that did not finish means, and
// the lines each of them starts with when it cannot run.
#ifndef QRL_CHECK_LOAD_H
#define QRL_CHECK_LOAD_H

#include <dlfcn.h>

#include <string>

#include <krb5/krb5.h>

#include "authdata_client_table.h"
#include "check_child.h"

namespace qrl_check {

// The flags the Kerberos library opens its plug-ins with.
constexpr int kPluginFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

// The library's authorization-data client table; the checks read only its
// name, type list and init function.
using AuthdataTable = krb5plugin_authdata_client_ftable_v0;

// What a child that loaded a module and did not finish means, and what to
// do about it.
std::string unfinished_load(const ChildEnd &end, const std::string &module);
std::string unfinished_advice(const ChildEnd &end);

// A check's first step: when what it needs from an earlier check is not
// there (ready is false), a skip line that says why; returns ready.
bool ready_or_skip(bool ready, const std::string &check,
                   const std::string &why);

// The FAIL line when no child could be started to do what (errno says
// why).
void no_child(const std::string &check, const std::string &what);

} // namespace qrl_check

#endif
