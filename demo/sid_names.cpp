// Names for SIDs from a Samba DC's directory.
#include "sid_names.h"

#include <sstream>
#include <stdexcept>

namespace qrl_e2e {

namespace {

// argv: smb.conf, then the SIDs. Prints "SID<TAB>name" for each one found.
constexpr const char *kLookup = R"py(
import sys
import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB
lp = LoadParm()
lp.load(sys.argv[1])
db = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)
for sid in sys.argv[2:]:
    found = db.search(base=db.get_root_basedn(), scope=ldb.SCOPE_SUBTREE,
                      expression="(objectSid=%s)" % ldb.binary_encode(sid),
                      attrs=["sAMAccountName"])
    for m in found:
        if "sAMAccountName" in m:
            print("%s\t%s" % (sid, m["sAMAccountName"][0]))
            break
)py";

} // namespace

std::map<std::string, std::string>
lookup_sid_names(const SambaDc &dc, const std::vector<std::string> &sids) {
  std::map<std::string, std::string> names;
  // Without SIDs the script would print nothing, so the Python run is skipped and cannot fail.
  if (sids.empty())
    return names;
  // After -c, Python sets sys.argv[0] to "-c", so smb.conf arrives as sys.argv[1] and the SIDs
  // from sys.argv[2] on; the order here must match the script.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kLookup,
                                   dc.smb_conf()};
  argv.insert(argv.end(), sids.begin(), sids.end());
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error(
        "cannot look up the SIDs' names in the DC's directory "
        "(python3-samba's SamDB): " +
        r.output);
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    // Text without a tab is not a result and is skipped. "S-1-5-21-1-2-3-500\tAdministrator" is
    // split at its first tab into key and name; a SID passed twice prints two lines, and the
    // second overwrites the first entry.
    if (tab != std::string::npos)
      names[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return names;
}

std::string well_known_sid(const std::string &sid) {
  static const std::map<std::string, std::string> known = {
      {"S-1-1-0", "Everyone"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-18-1", "authentication authority asserted identity"},
      {"S-1-18-2", "service asserted identity"},
      {"S-1-5-64-10", "NTLM authentication"},
  };
  const auto it = known.find(sid);
  // No entry in the table has an empty name, so "" can only mean that the SID is not listed.
  return it == known.end() ? "" : it->second;
}

} // namespace qrl_e2e
