// A throwaway Active Directory domain controller for end-to-end tests:
// Debian's Samba (4.17; 4.22 in the Debian 13 root) provisioned into a temp dir
// and run as a child, its KDC on 127.0.0.1, and Samba's own NDR decoder for the
// PACs it issues.
//
//  - SambaDc: `samba-tool domain provision` into its own temp dir (every path
//    Samba would write outside it set there too), then `samba -F -M single`
//    with only its KDC. Users with passwords and group memberships and
//    service accounts with AES keys and SPNs are made through python3-samba's
//    SamDB in one /usr/bin/python3 run each (1,000 memberships take well
//    under a second); service keytabs are exported with
//    `samba-tool domain exportkeytab`. Like Realm, it points this process's
//    environment at itself for its lifetime and restores it after.
//  - pac_info: decodes PACs with python3-samba's own NDR decoder
//    (pac_info.py beside this file) into what the directory put there.
//
// Needs root and a private network namespace with only loopback (the KDC
// binds the fixed port 88): call enter_plugin_namespace with private_network
// (and private_pids, so that nothing Samba starts outlives the test program)
// first. One SambaDc per process at a time; provisioning takes about 2.5 s,
// so share one per test program (a suite-level fixture or a GoogleTest
// environment). Set-up failures throw std::runtime_error with what went
// wrong and Samba's own words.
#ifndef QRL_SAMBA_DC_H
#define QRL_SAMBA_DC_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace qrl_e2e {

struct SambaDcOptions {
  std::string realm = "SAMBA.TEST"; // upper case, as AD writes it
  std::string domain = "SAMBA";     // NetBIOS name
  std::string admin_password = "Adm1n-Pw-4711!";
  // The domain and forest functional level ("2016"); empty: Samba's
  // default (2008 R2). Claims need 2012 or higher, and Samba 4.19 or later
  // (provisioned at 2016 with "ad dc functional level" set to match).
  std::string functional_level;
};

// A group as the directory has it.
struct SambaGroup {
  std::string name; // sAMAccountName
  std::string sid;  // S-1-5-21-X-Y-Z-RID
  uint32_t rid = 0;
};

// A user to create. Groups that do not exist yet are created (global
// security groups); the user is made a member of each. The user's primary
// group is AD's default, Domain Users (RID 513).
struct SambaUserSpec {
  std::string name;     // sAMAccountName, e.g. "alice"
  std::string password; // must meet AD's complexity rules
  std::vector<std::string> groups;
  // More attributes of the user's object, e.g. {"department", "Research"}.
  std::map<std::string, std::string> attributes;
};

// A user as the directory has it after creation.
struct SambaUser {
  std::string name;
  std::string password;
  std::string principal; // name@REALM, the form `kinit name` asks for
  std::string sid;
  uint32_t rid = 0;
  SambaGroup primary_group;       // Domain Users
  std::vector<SambaGroup> groups; // the groups asked for, in that order
};

// A service account: a user account carrying the SPNs, with AES keys only
// (msDS-SupportedEncryptionTypes 24 = AES128 | AES256), so that its tickets
// are AES tickets whose PAC server checksum is HMAC-SHA1-96-AES256.
struct SambaServiceSpec {
  std::string name = "qrlsvc";                        // sAMAccountName
  std::vector<std::string> spns = {"host/localhost"}; // e.g. HTTP/localhost
  uint32_t supported_enctypes = 24;
  std::string password; // empty: a random one
};

// Where an exported keytab goes and who may read it (a service running as
// www-data or postgres must). The directory must exist and be enterable by
// that user.
struct KeytabFile {
  std::string path;
  mode_t mode = 0600;
  uid_t owner = 0;
  gid_t group = 0;
};

class SambaDc {
public:
  // Provisions and starts the DC and waits (up to 30 s) until its KDC
  // answers on 127.0.0.1:88. KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME and
  // KRB5RCACHETYPE=none of this process then point into the DC's directory
  // (krb5.conf with kdc = 127.0.0.1, default realm, localhost in the realm);
  // KRB5_KDC_PROFILE is unset. Create Kerberos contexts after the DC.
  explicit SambaDc(SambaDcOptions options = {});
  // Stops samba (SIGTERM; it exits with 127), restores the environment and
  // removes the directory. The directory is a tmpfs mounted in this process's
  // mount namespace, so a killed test leaves at most an empty directory.
  ~SambaDc();
  SambaDc(const SambaDc &) = delete;
  SambaDc &operator=(const SambaDc &) = delete;

  const SambaDcOptions &options() const { return options_; }
  const std::string &dir() const { return dir_.path(); }
  const std::string &realm() const { return options_.realm; }
  // The domain's SID, S-1-5-21-X-Y-Z.
  const std::string &domain_sid() const { return domain_sid_; }
  std::string krb5_config() const; // path
  std::string ccache() const;      // FILE:path, the default ccache
  std::string keytab() const;      // path of the default keytab (KRB5_KTNAME)
  std::string smb_conf() const;    // path
  std::string log() const;         // samba's output (path)
  // Milliseconds provisioning and the start (until the KDC answered) took.
  double provision_ms() const { return provision_ms_; }
  double start_ms() const { return start_ms_; }

  // Creates a user, its missing groups and its memberships in one
  // transaction; returns it as the directory has it. Throws if the name is
  // taken.
  SambaUser add_user(const SambaUserSpec &wanted);
  // A user created by add_user.
  const SambaUser &user(const std::string &name) const;

  // Creates a service account with its SPNs and AES keys, and exports the
  // keys of every SPN (samba-tool domain exportkeytab --principal=SPN) to
  // keytab.path (default: the default keytab) with the given mode and owner.
  void add_service(const SambaServiceSpec &wanted,
                   const KeytabFile &keytab = {});
  // Sets, then clears, bits of account name's userAccountControl (e.g.
  // 0x2000000, NO_AUTH_DATA_REQUIRED: the KDC then issues the account's
  // service tickets without a PAC); returns the value afterwards. The KDC
  // sees the change at its next request.
  uint32_t set_account_flags(const std::string &name, uint32_t set,
                             uint32_t clear = 0);
  // Exports the keys of spn (SPN or principal, without realm) into a keytab
  // file, appending when it exists.
  void export_keytab(const std::string &spn, const KeytabFile &keytab) const;
  // spn@REALM, e.g. host/localhost@SAMBA.TEST.
  std::string principal(const std::string &spn) const;

  // Gets a TGT for name, exactly as typed (`kinit name`: "alice" asks for
  // alice@REALM, "ALICE" for ALICE@REALM, and the tickets' client names keep
  // that spelling), with password on stdin, into ccache (default: the
  // default ccache). Throws with kinit's output and samba's log on failure.
  // With forwardable, kinit -f: a forwardable TGT, and forwardable
  // tickets from it.
  void kinit(const std::string &name, const std::string &password,
             const std::string &ccache = "", bool forwardable = false) const;
  // kinit with a created user's own name and password.
  void kinit(const SambaUser &user, const std::string &ccache = "",
             bool forwardable = false) const;
  // Gets a forwardable TGT for principal (e.g. a service account's name)
  // with its keys in keytab (kinit -f -k -t) into ccache (default: the
  // default ccache): as a service that delegates needs it, its S4U2Self
  // tickets being forwardable only then.
  void kinit_keytab(const std::string &principal, const std::string &keytab,
                    const std::string &ccache = "") const;
  // Lets service account name delegate to spn: constrained delegation
  // (msDS-AllowedToDelegateTo, `samba-tool delegation add-service`) with
  // protocol transition (TRUSTED_TO_AUTH_FOR_DELEGATION, `samba-tool
  // delegation for-any-protocol`), so that its S4U2Self tickets are
  // forwardable evidence for S4U2Proxy tickets to spn.
  void allow_delegation(const std::string &name, const std::string &spn) const;

  // Makes a claim type on attribute (e.g. "department") for users, as
  // `samba-tool domain claim claim-type create` does (Samba 4.20 and later);
  // a user's tickets then carry the attribute's value as a client claim,
  // at functional level 2012 and higher.
  void add_claim_type(const std::string &attribute);

  // Runs samba-tool with this DC's smb.conf; throws on failure.
  std::string samba_tool(const std::vector<std::string> &args) const;

private:
  void provision();
  void start();
  void write_krb5_conf() const;
  std::string admin(const std::string &command, const std::string &input);

  SambaDcOptions options_;
  TempDir dir_{"qrl-samba"};
  std::string domain_sid_;
  double provision_ms_ = 0;
  double start_ms_ = 0;
  Process samba_;
  std::map<std::string, SambaUser> users_;
  SavedEnv env_;
};

// --- PACs decoded by Samba's own NDR decoder --------------------------------

struct PacSid {
  std::string sid;
  uint32_t attributes = 0;
};

struct PacGroupRid {
  uint32_t rid = 0;
  std::string sid; // domain SID + RID
  uint32_t attributes = 0;
};

// One client claim (buffer 13).
struct PacClaim {
  uint32_t source_type = 0; // 1: Active Directory
  std::string id;           // e.g. "ad://ext/department"
  uint32_t type = 0;        // 3: string
  std::vector<std::string> values;
};

struct PacInfo {
  size_t size = 0;                    // bytes
  std::vector<uint32_t> buffer_types; // in order
  // Each buffer's type and size in bytes, as the PAC's header says.
  std::vector<std::pair<uint32_t, uint32_t>> buffers;
  // Client claims (buffer 13): absent without that buffer, empty for an
  // empty one.
  std::optional<std::vector<PacClaim>> client_claims;
  // Logon information (buffer 1).
  bool has_logon_info = false;
  std::string account_name;
  std::string logon_domain; // NetBIOS name
  std::string domain_sid;
  uint32_t user_rid = 0;
  std::string user_sid;
  uint32_t primary_group_rid = 0;
  std::vector<PacGroupRid> groups; // in PAC order
  std::vector<PacSid> extra_sids;
  // UPN and DNS information (buffer 12).
  bool has_upn_dns_info = false;
  std::string upn;
  std::string dns_domain;
  // Client information (buffer 10).
  bool has_client_info = false;
  std::string client_name;
  int64_t client_time = 0; // Unix seconds
};

// Decodes each PAC with Samba's NDR decoder (one /usr/bin/python3 run for
// all). Throws when python3-samba is missing or a PAC does not decode.
std::vector<PacInfo> pac_info(const std::vector<Bytes> &pacs);
PacInfo pac_info(const Bytes &pac);

// The path of pac_info.py (prints the same as JSON; see its usage).
std::string pac_info_script();

} // namespace qrl_e2e

#endif
