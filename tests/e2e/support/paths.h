// The paths of this build that the end-to-end support uses: the module, the
// stand-ins, the library's plug-in tree, the checkout and the build tree
// (paths.cpp).
#ifndef QRL_E2E_PATHS_H
#define QRL_E2E_PATHS_H

#include <string>

namespace qrl_e2e {

// The built qrl_pac.so, stand-in libkvex.so.0 and stand-in agent.
std::string module_path();
std::string kvex_path();
std::string agent_path();
// The library's plug-in tree, LIBDIR/krb5/plugins.
std::string host_plugin_dir();
// Where qrl_pac.so looks for libkvex.so.0 (its run path).
std::string kvex_runpath_dir();
// The checkout and the build tree these tests were built from: the places
// that every mount of the support keeps visible (plugin_namespace.h).
std::string source_dir();
std::string build_dir();

} // namespace qrl_e2e

#endif
