// A throwaway MIT realm on loopback: its database, principals and keytab in a
// temp dir, served by a real krb5kdc on a free 127.0.0.1 port, with a user
// (password, kinit-ed) and a service principal in a keytab. It points this
// process's environment (and so every child it starts) at the realm, so
// nothing on the host is read or changed (realm.cpp).
#ifndef QRL_E2E_REALM_H
#define QRL_E2E_REALM_H

#include <string>

#include "process.h"

namespace qrl_e2e {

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

} // namespace qrl_e2e

#endif
