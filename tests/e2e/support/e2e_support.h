// End-to-end support: real MIT Kerberos parts on loopback for tests, tools
// and benchmarks.
//
//  - Realm: a throwaway realm in a temp dir, served by a real krb5kdc on a
//    free 127.0.0.1 port, with a user (password, kinit-ed) and a service
//    principal in a keytab. It points this process's environment (and so
//    every child it starts) at the realm, so nothing on the host is read or
//    changed.
//  - enter_plugin_namespace: a private mount namespace in which the Kerberos
//    library finds qrl_pac.so in its own authorization-data plug-in directory
//    and the stand-in libkvex.so.0 in the module's run-path directory;
//    optionally a private network with only loopback.
//  - Agent: the stand-in directory agent daemon on a temp socket, and the
//    JSON records it writes for each delivery. StalledAgent: a socket that
//    looks like the agent's and never answers.
//  - GssServer and gss_login: Debian's gss-server and gss-client.
//  - Tickets: AP-REQs from the KDC, or forged here with the service key so
//    that a test chooses the PAC bytes; an in-process acceptor (krb5_rd_req
//    with the keytab); the cached ticket as the KDC issued it.
//  - Processes: starting, stopping and running child programs.
//
// Set-up failures throw std::runtime_error with a message that says what went
// wrong; GoogleTest reports it as the failure.
#ifndef QRL_E2E_SUPPORT_H
#define QRL_E2E_SUPPORT_H

#include <krb5/krb5.h>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "forged_pacs.h"

#include "qrl_hex.h"
#include "qrl_posix.h"

namespace qrl_e2e {

using Bytes = std::vector<uint8_t>;

// --- Paths of this build ----------------------------------------------------

// The built qrl_pac.so, stand-in libkvex.so.0 and stand-in agent.
std::string module_path();
std::string kvex_path();
std::string agent_path();
// The library's plug-in tree, LIBDIR/krb5/plugins.
std::string host_plugin_dir();
// Where qrl_pac.so looks for libkvex.so.0 (its run path).
std::string kvex_runpath_dir();
// The checkout and the build tree these tests were built from: the places
// that every mount of the support keeps visible.
std::string source_dir();
std::string build_dir();
// The directories among source_dir() and build_dir() that lie under where
// (none nested in another), those a tmpfs mounted on where would hide.
std::vector<std::string> tree_dirs_under(const std::string &where);
// Mounts a fresh tmpfs (mount options `options`) on where in this process's
// mount namespace, and binds the checkout and the build tree back at their
// own paths when they lie under where, so that a checkout in /tmp, /run,
// /var/tmp, ... stays reachable. "" on success, otherwise why not.
std::string mount_tmpfs_keeping_tree(const std::string &where,
                                     const char *options);
// Mounts an overlay (mount options `options`) on where in this process's
// mount namespace, and puts back the mounts below where that it would hide
// (the plug-in tree, the client library's run-path directory, a checkout,
// a file bound over another): each bound back at its path, or, when merge_root
// holds a directory at that path (the plug-in tree excepted), under an overlay
// that also shows merge_root's files there. Appends each mount made to *mounts,
// in mount order (unmount them in reverse). "" on success, otherwise why not.
std::string mount_overlay_keeping_mounts(const std::string &where,
                                         const std::string &options,
                                         std::vector<std::string> *mounts,
                                         const std::string &merge_root = "");

// --- Temp dirs and processes ------------------------------------------------

// A fresh directory under $TMPDIR (or /tmp), mode 0700, removed with all its
// contents on destruction (qrl_posix.h).
using qrl_posix::TempDir;

// Environment variables of this process set for an object's lifetime: each
// variable's value from before its first set() is put back by restore() or on
// destruction.
class SavedEnv {
public:
  SavedEnv() = default;
  ~SavedEnv() { restore(); }
  SavedEnv(const SavedEnv &) = delete;
  SavedEnv &operator=(const SavedEnv &) = delete;
  // Sets name to value, or unsets it for std::nullopt.
  void set(const char *name, const std::optional<std::string> &value);
  void restore();

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// A child program running in the background, its stdout and stderr going to
// one file. Stopped (SIGTERM, then SIGKILL after 5 s) on destruction; it also
// gets SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG), so
// start long-lived children from a thread that outlives them.
class Process {
public:
  Process() = default;
  // Starts argv[0] (searched in PATH) with this process's environment plus
  // extra_env ("NAME=value"). stdin is /dev/null.
  Process(const std::vector<std::string> &argv, const std::string &output_path,
          const std::vector<std::string> &extra_env = {});
  ~Process();
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to timeout_ms for the child to end; its wait status, or nullopt
  // if it is still running.
  std::optional<int> wait(int timeout_ms);
  // Sends sig and waits; SIGKILL after timeout_ms. Returns the wait status.
  int stop(int sig = SIGTERM, int timeout_ms = 5000);
  std::string output() const { return read_file(output_path_); }
  const std::string &output_path() const { return output_path_; }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
};

struct CommandResult {
  int status = -1;    // wait status; -1 if it was killed on timeout
  std::string output; // stdout and stderr, interleaved
  double millis = 0;  // wall time
  bool ok() const;    // exited with 0
  // One readable line: the command, how it ended and its output.
  std::string describe(const std::vector<std::string> &argv) const;
};

// Runs argv to completion, feeding input on stdin. Killed after timeout_ms.
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::string &input = "", int timeout_ms = 30000,
                          const std::vector<std::string> &extra_env = {});

// Milliseconds on the monotonic clock, for timing figures.
double now_ms();

// A TCP port on 127.0.0.1 that is free for both TCP and UDP just now.
int free_port();
// Waits until something listens on 127.0.0.1:port (TCP; with udp, a UDP
// socket is bound too). False after timeout_ms.
bool wait_for_listener(int port, bool udp, int timeout_ms);

// --- A throwaway realm on loopback ------------------------------------------

struct RealmOptions {
  std::string realm = "QRL.TEST";
  std::string user = "alice";
  std::string password = "alice-Pw-4711";
  std::string service = "svc/localhost"; // its keys go into the keytab
  bool disable_pac = false;              // tickets without a PAC
};

// The krb5.conf of a throwaway realm's clients and services: realm is the
// default, served by the KDC at kdc (host or host:port), with localhost in
// it, and no DNS look-ups.
std::string client_krb5_conf(const std::string &realm, const std::string &kdc);

// Creates the database, the principals and the keytab, starts krb5kdc -n as a
// child on a free port and waits until it listens, and kinit-s the user. The
// environment variables KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME,
// KRB5_KTNAME and KRB5RCACHETYPE=none of this process point into the realm's
// directory for its lifetime and are restored after. Create Kerberos contexts
// after the realm. One realm per process at a time.
class Realm {
public:
  explicit Realm(RealmOptions options = {});
  ~Realm();
  Realm(const Realm &) = delete;
  Realm &operator=(const Realm &) = delete;

  const RealmOptions &options() const { return options_; }
  const std::string &dir() const { return dir_.path(); }
  const std::string &name() const { return options_.realm; }
  int port() const { return port_; }
  std::string user_principal() const;    // alice@QRL.TEST
  std::string service_principal() const; // svc/localhost@QRL.TEST
  // The service as a GSS host-based name: svc@localhost.
  std::string gss_service_name() const;
  std::string keytab() const;  // path
  std::string ccache() const;  // FILE:path
  std::string kdc_log() const; // path

  // Gets a fresh TGT for the user (kinit with the password on stdin).
  void kinit() const;
  // Runs kadmin.local -q query against this realm; throws on failure.
  std::string kadmin(const std::string &query) const;

private:
  void start_kdc();
  void write_configs() const;

  RealmOptions options_;
  TempDir dir_{"qrl-realm"};
  int port_ = 0;
  Process kdc_;
  SavedEnv env_;
};

// --- Debian's sample GSS-API service (krb5-gss-samples) ---------------------

// gss-server for realm's service on a free port, in the background with this
// process's environment (keytab through KRB5_KTNAME, agent socket through
// QRL_KVEX_SOCKET): set those before. Its output is line-buffered into a
// file. Stopped on destruction.
class GssServer {
public:
  // options: more gss-server options, e.g. -once, -export, -verbose.
  GssServer(const Realm &realm, const std::vector<std::string> &options = {});
  // The same for any realm: service as a GSS host-based name (host@localhost),
  // with more NAME=value in its environment. program: the command that runs
  // gss-server, e.g. another architecture's under an emulator
  // ({"qemu-aarch64-static", "-L", ROOT, ROOT + "/usr/bin/gss-server"}).
  GssServer(const std::string &service,
            const std::vector<std::string> &options = {},
            const std::vector<std::string> &extra_env = {},
            const std::vector<std::string> &program = {"gss-server"});
  int port() const { return port_; }
  // Its pid, as this process sees it.
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  const std::string &service() const { return service_; }
  std::string output() const { return process_.output(); }
  // How many logins of client the server accepted, by its own account.
  size_t accepted(const std::string &client) const;

private:
  TempDir dir_{"qrl-gss"};
  std::string service_;
  int port_;
  Process process_;
};

// One gss-client run of `connections` logins to server as the ccache's user.
// When it fails, the output also holds the server's.
CommandResult gss_login(const Realm &realm, const GssServer &server,
                        int connections = 1);
// The same to the server's own service name.
CommandResult gss_login(const GssServer &server, int connections = 1);

// --- The module in the library's plug-in directory ---------------------------

struct PluginSetup {
  // Empty: the library's plug-in tree is left as it is (for a library whose
  // plug-in directory has the module installed already); only the client
  // library is provided.
  std::string module = module_path();
  // More authorization-data client modules to put beside it (paths).
  std::vector<std::string> extra_modules;
  // The client library put in the module's run-path directory.
  std::string kvex = kvex_path();
  // Empty: the host's library loads the module. Otherwise the root of
  // another architecture's system, whose programs run under an emulator with
  // that root as their prefix (qemu-aarch64-static -L ROOT): the plug-in tree
  // (plugin_dir, as that system names it) and the run-path directory are
  // provided inside it, where the emulated loader and library look first.
  std::string root;
  std::string plugin_dir; // empty: host_plugin_dir()
  // Also a private network namespace with only loopback, up: servers that
  // bind every address (gss-server does) are then reachable from nowhere
  // else. Start realms and servers after entering.
  bool private_network = false;
  // Also a private PID namespace for the children that Process and
  // run_command start later (this process and its threads stay where they
  // are): they run under a small init of its own that reaps orphans and
  // exits when this process ends, and the kernel then kills everything left
  // in the namespace (a server's own children included). This process and
  // its children also get an IPC namespace of their own (SysV segments a
  // killed PostgreSQL leaves stay in it). Each such child
  // sees its parent as pid 0 and has a mount namespace copied from this one
  // when it starts, with a /proc of its PID namespace; mounts made here
  // later do not reach children already running.
  bool private_pids = false;
};

// Whether enter_plugin_namespace has put this process into a private
// loopback-only network.
bool in_private_network();

// Moves this process into a private mount namespace (unshare(CLONE_NEWNS),
// "/" made recursively private) in which the library's plug-in tree is a copy
// of the host's with setup.module (and setup.extra_modules) added under
// authdata/, and the module's run-path directory holds setup.kvex. The host
// sees none of it. Children started later inherit the namespace; call it
// before starting any thread. A later call replaces the plug-in set (a
// private network or PID namespace, once entered, stays). Returns
// "" on success, otherwise why it cannot be done (not root, no mount
// namespaces), for GTEST_SKIP.
std::string enter_plugin_namespace(const PluginSetup &setup = PluginSetup{});
// Whether enter_plugin_namespace has moved this process into its private
// mount namespace.
bool in_plugin_namespace();

// Moves this process into a loopback-only private network (as
// PluginSetup::private_network does) without anything else. Returns "" or
// why not.
std::string enter_private_loopback_network();

// --- A throwaway copy of the whole system -----------------------------------

// Moves this process into a private mount namespace and a loopback-only
// network, and chroot()s it into an overlay of the host's root file system
// whose upper layer is a tmpfs: whatever runs there afterwards (dpkg -i, apt,
// services) changes only the overlay, and all of it is gone when the last
// process of the namespace ends. Inside, /dev and /proc are the host's, /tmp
// and /run are empty tmpfs, TMPDIR is /tmp, and this build's tree is bound
// read-only at its own path, so that the support's programs and the build's
// artefacts stay reachable. Call it before starting any thread; a later call
// starts afresh with a new overlay of the host's root (stop the children
// started in the old one first). Returns "" on success, otherwise why it cannot
// be done (not root, no overlayfs), for GTEST_SKIP.
//
// lower: the tree the overlay shows instead of the host's root, e.g. a
// Debian 13 root (see debian13.h): its programs and libraries then run
// there, this build's tree and the support's script directory are bound
// read-only at their paths, and the programs of this build (the stand-in
// agent, libkvex.so.0), built for an older glibc, run there too.
std::string enter_throwaway_root(const std::string &lower = "/");

// After enter_throwaway_root: the overlay's upper layer (read-only), where
// every change to the root file system shows, as overlayfs records it: a
// file or directory added or changed is there, a deleted one is a character
// device 0/0.
std::string throwaway_changes_dir();

// --- The stand-in directory agent -------------------------------------------

// One delivery as the agent recorded it.
// One delivery as the agent recorded it, and the reader of its records file
// (complete lines only), from the agent's own test kit.
using AgentRecord = qrl_agent_test::Record;
using qrl_agent_test::read_records;
// The digest of a PAC as the agent writes it.
std::string pac_digest(const Bytes &pac);

// The agent daemon, its records and output in a temp dir of its own (0700),
// its socket in another (0755), so that services running as other users
// (www-data, postgres) can reach it. start() waits for its ready line.
// Stopped with SIGTERM on destruction.
class Agent {
public:
  Agent();
  // On the socket socket_path instead, in a directory the caller provides;
  // for services started once with a fixed QRL_KVEX_SOCKET, in front of
  // which the test puts one agent after another.
  explicit Agent(std::string socket_path);
  ~Agent();
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;

  // Starts the daemon (with more command-line options, e.g. who it serves)
  // and waits (up to 10 s) until it listens; throws with its output when it
  // does not come up.
  void start(const std::vector<std::string> &extra_args = {});
  // sig (SIGTERM: the agent removes its socket; SIGKILL leaves it behind,
  // stale) and wait; returns the wait status.
  int stop(int sig = SIGTERM);
  bool running() { return process_.running(); }

  const std::string &socket_path() const { return socket_; }
  const std::string &records_path() const { return records_; }
  std::string output() const { return process_.output(); }

  // Sets QRL_KVEX_SOCKET in this process's environment (so in every child
  // started later too) to this agent's socket.
  void point_clients_here() const;

  std::vector<AgentRecord> records() const { return read_records(records_); }
  // The PAC bytes of delivery seq exactly as the agent received them (it
  // runs with --pac-dir); empty when there is no such delivery.
  Bytes received_pac(uint64_t seq) const;
  // Waits up to timeout_ms until at least n records are there; returns all.
  std::vector<AgentRecord> wait_for_records(size_t n,
                                            int timeout_ms = 5000) const;
  // Waits settle_ms and returns the records then: for checks that nothing
  // (more) arrived.
  std::vector<AgentRecord> records_after(int settle_ms = 300) const;

private:
  TempDir dir_{"qrl-agent"};
  std::unique_ptr<TempDir> socket_dir_;
  std::string socket_;
  std::string records_;
  Process process_;
};

// Something listening on an agent socket that is not a working agent, for
// the client library's deadline: it accepts connections and never reads, or
// it never accepts and its listen queue is full. Root-owned like the real
// agent's socket, so the client library's owner and peer checks pass, and
// like it open to every user (mode 0666, in a 0755 directory).
class StalledAgent {
public:
  enum class Mode { accepts_never_reads, queue_full };
  // On a socket in a temp dir of its own, or on socket_path (which must
  // not exist) in a directory the caller provides.
  explicit StalledAgent(Mode mode, const std::string &socket_path = "");
  ~StalledAgent();
  StalledAgent(const StalledAgent &) = delete;
  StalledAgent &operator=(const StalledAgent &) = delete;

  const std::string &socket_path() const { return path_; }
  // Connections accepted so far (accepts_never_reads only).
  size_t accepted() const;
  // The command name (/proc/PID/comm) of each peer accepted so far, read
  // while it is connected and waiting: the process that delivers, as the
  // system names it (sshd-session, apache2, postgres). "?" when it could not
  // be read.
  std::vector<std::string> peer_commands() const;
  // Sets QRL_KVEX_SOCKET in this process's environment to this socket.
  void point_clients_here() const;

private:
  void accept_and_hold();

  TempDir dir_{"qrl-stalled"};
  std::string path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> held_;
  std::atomic<size_t> accepted_{0};
  mutable std::mutex commands_mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// --- Tickets ---------------------------------------------------------------

// A service key read from a keytab (the default keytab when empty) with
// krb5_kt_get_entry: the highest kvno.
struct ServiceKey {
  krb5_keyblock *key = nullptr; // owned
  krb5_kvno kvno = 0;
  krb5_context ctx = nullptr;
  ServiceKey() = default;
  ServiceKey(krb5_context ctx, const std::string &keytab,
             const std::string &principal,
             krb5_enctype enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96);
  ~ServiceKey();
  ServiceKey(const ServiceKey &) = delete;
  ServiceKey &operator=(const ServiceKey &) = delete;
};

// What goes into a forged ticket.
struct ForgeSpec {
  std::string client;          // principal name
  std::string server;          // principal name; its key encrypts the ticket
  krb5_timestamp authtime = 0; // 0: now
  krb5_deltat lifetime = 3600;
  // Each entry becomes one authorization-data element of type 128, in order
  // (empty bytes give a zero-length element). None: no authorization data.
  std::vector<Bytes> pacs;
  // The elements inside one AD-IF-RELEVANT container (as a KDC puts them),
  // or bare in the ticket.
  bool if_relevant = true;
  // Wrap the elements in an AD-KDCIssued container (signed with the ticket's
  // session key) first: the library then keeps them from the module.
  bool kdc_issued = false;
};

// An AP-REQ for a ticket built here: the enc-part is filled from forge,
// encrypted with key (krb5_encrypt_tkt_part), the ticket encoded
// (encode_krb5_ticket) and the AP-REQ made from hand-filled credentials
// (krb5_mk_req_extended) with a fresh session key.
Bytes forge_ap_req(krb5_context ctx, const ServiceKey &key,
                   const ForgeSpec &forge);

// How the PAC of a ticket forged for a realm's user departs from one that
// verifies; the defaults give one that does.
struct ForgedPacSpec {
  bool with_pac = true; // false: the ticket carries no PAC
  // Unset: a PAC that verifies; set: forged that way (tests/support/
  // forged_pacs.h).
  std::optional<qrl_test::Forgery> forgery;
  size_t size = 0; // 0: the smallest signed PAC
};
struct ForgedApReq {
  Bytes pac; // empty without one
  Bytes ap_req;
};
// An AP-REQ for a ticket from realm's user to its service, forged with the
// service key from the realm's keytab, authtime a minute ago, carrying the
// PAC that wanted describes (KDC checksum made with a random key).
ForgedApReq forge_realm_ap_req(krb5_context ctx, const Realm &realm,
                               const ForgedPacSpec &wanted = {});
// The same for any realm or DC: a ticket from client to server, forged with
// server's key from keytab.
ForgedApReq forge_service_ap_req(krb5_context ctx, const std::string &keytab,
                                 const std::string &server,
                                 const std::string &client,
                                 const ForgedPacSpec &wanted = {});

// An AP-REQ for server with a ticket from the KDC, through the default
// ccache (krb5_get_credentials, krb5_mk_req_extended).
Bytes kdc_ap_req(krb5_context ctx, const std::string &server);

// What a decrypted ticket says.
struct TicketContents {
  std::string client;
  krb5_timestamp authtime = 0;
  krb5_timestamp endtime = 0;
  // The type-128 elements of the ticket's authorization data, bare or inside
  // AD-IF-RELEVANT, in ticket order.
  std::vector<Bytes> pacs;
};

// What an acceptor saw of one AP-REQ.
struct Accepted {
  krb5_error_code code = 0;
  std::string error;     // the library's message when code != 0
  double millis = 0;     // time spent in krb5_rd_req
  TicketContents ticket; // when code == 0
};

// Accepts ap_req in this process: krb5_rd_req with the keytab (the default
// keytab when empty), any server principal in it.
Accepted accept_ap_req(krb5_context ctx, const Bytes &ap_req,
                       const std::string &keytab = "");

// The user's cached ticket for server (from the default ccache, as a client
// such as gss-client left it), decrypted with the keytab (default when
// empty): what the KDC put in it.
TicketContents cached_ticket(krb5_context ctx, const std::string &server,
                             const std::string &keytab = "");

// krb5_pac_verify of pac with the service key, for the client and authtime
// of ticket t: 0 when the PAC is one the KDC issued for that ticket.
krb5_error_code verify_with_service_key(krb5_context ctx, const Bytes &pac,
                                        const TicketContents &t,
                                        const ServiceKey &key);

// Lower-case hex (common/qrl_hex.h).
using qrl_hex::hex;

} // namespace qrl_e2e

#endif
