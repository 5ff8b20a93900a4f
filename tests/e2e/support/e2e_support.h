// End-to-end support: real MIT Kerberos parts on loopback for tests, tools
// and benchmarks, each in a header of its own with the .cpp of the same
// name:
//
//  - realm.h: Realm, a throwaway realm in a temp dir, served by a real
//    krb5kdc on a free 127.0.0.1 port, with a user (password, kinit-ed) and
//    a service principal in a keytab. It points this process's environment
//    (and so every child it starts) at the realm, so nothing on the host is
//    read or changed.
//  - plugin_namespace.h: enter_plugin_namespace, a private mount namespace
//    in which the Kerberos library finds qrl_pac.so in its own
//    authorization-data plug-in directory and the stand-in libkvex.so.0 in
//    the module's run-path directory; optionally a private network with only
//    loopback. throwaway_root.h: an overlay of the whole system.
//  - standin_agent_child.h: Agent, the stand-in directory agent daemon on a
//    temp socket, and the JSON records it writes for each delivery.
//    stalled_agent.h: StalledAgent, a socket that looks like the agent's
//    and never answers.
//  - gss.h: GssServer and gss_login, Debian's gss-server and gss-client.
//  - tickets.h: AP-REQs from the KDC, or forged here with the service key so
//    that a test chooses the PAC bytes; an in-process acceptor (krb5_rd_req
//    with the keytab); the cached ticket as the KDC issued it.
//  - process.h: temp dirs, files, starting, stopping and running child
//    programs. paths.h: the paths of this build.
//
// This header includes them all. Set-up failures throw std::runtime_error with
// a message that says what went wrong; GoogleTest reports it as the failure.
#ifndef QRL_E2E_SUPPORT_H
#define QRL_E2E_SUPPORT_H

#include "gss.h"
#include "paths.h"
#include "plugin_namespace.h"
#include "process.h"
#include "realm.h"
#include "stalled_agent.h"
#include "standin_agent_child.h"
#include "throwaway_root.h"
#include "tickets.h"

#endif
