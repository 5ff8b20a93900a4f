// A site for the programs that log in to hosts and services: the host their
// services run on and a realm or a domain to get tickets from, set up in one
// line whichever it is, as the same test source is built for both:
//
//   KdcSite site(KdcSite::Kind::samba); // or ::mit
//
// It needs this process's private namespaces (enter_plugin_namespace with
// private_network and private_pids) and is made once per program (a
// GoogleTest environment): a ServiceHost, then a throwaway MIT realm
// (Realm) or Samba AD DC (SambaDc) on loopback, which point this process's
// Kerberos environment at themselves, with the user alice (its password
// known, its TGT in the default ccache). Local accounts are the caller's to
// make (ServiceHost::add_user), with whichever primary group it needs.
// Set-up failures throw std::runtime_error with what went wrong.
#ifndef QRL_E2E_KDC_SITE_H
#define QRL_E2E_KDC_SITE_H

#include <memory>
#include <string>

#include "e2e_support.h"
#include "samba_dc.h"
#include "services.h"

namespace qrl_e2e {

// A user of the realm or domain.
struct SiteUser {
  std::string name; // also the local account's name, where one is made
  std::string password;
  std::string principal; // name@REALM
};

class KdcSite {
public:
  enum class Kind { mit, samba };

  explicit KdcSite(Kind kind);
  ~KdcSite();
  KdcSite(const KdcSite &) = delete;
  KdcSite &operator=(const KdcSite &) = delete;

  Kind kind() const { return kind_; }
  ServiceHost &host() { return *host_; }
  const std::string &realm_name() const { return realm_name_; }
  // alice, whose TGT is in the default ccache.
  const SiteUser &user() const { return user_; }
  // Another user with a password (no ticket, no local account).
  SiteUser add_user(const std::string &name, const std::string &password);
  // A service principal (e.g. "ldap/localhost") with random keys, written
  // into the keytab file keytab_path; for the domain, a service account
  // qrl-SERVICE (e.g. qrl-ldap) carrying it as its SPN.
  void add_service(const std::string &principal,
                   const std::string &keytab_path);
  // The KDC's host:port and the clients' krb5.conf.
  std::string kdc() const;
  std::string krb5_config() const;
  // The realm or the DC itself (the other is null).
  Realm *realm() { return realm_.get(); }
  SambaDc *dc() { return dc_.get(); }

private:
  Kind kind_;
  std::unique_ptr<ServiceHost> host_;
  std::unique_ptr<Realm> realm_;
  std::unique_ptr<SambaDc> dc_;
  std::string realm_name_;
  SiteUser user_;
};

// The principals of every service kind (add_service_principals of
// services.h for the realm or the DC), their keys into keytab_path.
void add_service_principals(KdcSite &site, const std::string &keytab_path);

} // namespace qrl_e2e

#endif
