// A private mount namespace in which the Kerberos library finds qrl_pac.so
// in its own authorization-data plug-in directory and the stand-in
// libkvex.so.0 in the module's run-path directory, optionally with a
// private loopback-only network and PID namespace; and the mounts that keep
// the checkout and the build tree visible under it (plugin_namespace.cpp).
#ifndef QRL_E2E_PLUGIN_NAMESPACE_H
#define QRL_E2E_PLUGIN_NAMESPACE_H

#include <string>
#include <vector>

#include "paths.h"

namespace qrl_e2e {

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

} // namespace qrl_e2e

#endif
