// Names for SIDs, looked up in a Samba DC's own directory: for showing what
// the SIDs decoded from a PAC stand for. The SIDs themselves come from the
// PAC; only their names come from here.
#ifndef QRL_E2E_SID_NAMES_H
#define QRL_E2E_SID_NAMES_H

#include <map>
#include <string>
#include <vector>

#include "samba_dc.h"

namespace qrl_e2e {

// For each SID that names an object in dc's directory (sam.ldb, read with
// python3-samba's SamDB in one /usr/bin/python3 run), its sAMAccountName;
// SIDs that name no object (well-known ones such as S-1-18-1) are missing
// from the map. Throws std::runtime_error when the lookup cannot run.
std::map<std::string, std::string>
lookup_sid_names(const SambaDc &dc, const std::vector<std::string> &sids);

// What a well-known SID that names no directory object stands for
// ("authentication authority asserted identity" for S-1-18-1), or "".
std::string well_known_sid(const std::string &sid);

} // namespace qrl_e2e

#endif
