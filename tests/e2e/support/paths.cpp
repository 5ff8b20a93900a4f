// Where this build put its artefacts, and where the host's library looks.
#include "paths.h"

namespace qrl_e2e {

std::string module_path() { return QRL_E2E_MODULE; }
std::string kvex_path() { return QRL_E2E_KVEX; }
std::string agent_path() { return QRL_E2E_AGENT; }
std::string host_plugin_dir() { return QRL_E2E_KRB5_LIBDIR "/krb5/plugins"; }
std::string kvex_runpath_dir() { return QRL_E2E_KVEX_RUNPATH; }
std::string source_dir() { return QRL_E2E_SOURCE_DIR; }
std::string build_dir() { return QRL_E2E_BUILD_DIR; }

} // namespace qrl_e2e
