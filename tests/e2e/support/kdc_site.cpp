// The hosts' and services' site: a ServiceHost and a realm or a domain
// (kdc_site.h).
#include "kdc_site.h"

#include <algorithm>
#include <cctype>

namespace qrl_e2e {

KdcSite::KdcSite(Kind kind)
    : kind_(kind), host_(std::make_unique<ServiceHost>()) {
  if (kind == Kind::samba) {
    dc_ = std::make_unique<SambaDc>();
    const SambaUser alice = dc_->add_user({"alice", "Pw-alice-4711!", {}, {}});
    dc_->kinit(alice);
    user_ = {alice.name, alice.password, alice.principal};
    realm_name_ = dc_->realm();
  } else {
    realm_ = std::make_unique<Realm>(); // kinit-s alice
    user_ = {realm_->options().user, realm_->options().password,
             realm_->user_principal()};
    realm_name_ = realm_->name();
  }
}

// The realm or DC first, then the host whose mounts they may use.
KdcSite::~KdcSite() {
  dc_.reset();
  realm_.reset();
  host_.reset();
}

SiteUser KdcSite::add_user(const std::string &name,
                           const std::string &password) {
  if (dc_) {
    const SambaUser u = dc_->add_user({name, password, {}, {}});
    return {u.name, u.password, u.principal};
  }
  realm_->kadmin("addprinc -pw " + password + " " + name);
  return {name, password, name + "@" + realm_name_};
}

void KdcSite::add_service(const std::string &principal,
                          const std::string &keytab_path) {
  if (realm_) {
    realm_->kadmin("addprinc -randkey " + principal);
    realm_->kadmin("ktadd -k " + keytab_path + " " + principal);
    return;
  }
  SambaServiceSpec service;
  std::string name = principal.substr(0, principal.find('/'));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  service.name = "qrl-" + name;
  service.spns = {principal};
  KeytabFile file;
  file.path = keytab_path;
  dc_->add_service(service, file);
}

std::string KdcSite::kdc() const {
  return dc_ ? "127.0.0.1:88" : "127.0.0.1:" + std::to_string(realm_->port());
}

std::string KdcSite::krb5_config() const {
  return dc_ ? dc_->krb5_config() : realm_->dir() + "/krb5.conf";
}

void add_service_principals(KdcSite &site, const std::string &keytab_path) {
  if (site.dc() != nullptr)
    add_service_principals(*site.dc(), keytab_path);
  else
    add_service_principals(*site.realm(), keytab_path);
}

} // namespace qrl_e2e
