// The kinds of service (service_kinds.def), what services.h gives of each,
// their principals in a realm or DC, and start_service; each kind is a file
// of its own (sshd.cpp, apache.cpp, postgres.cpp).
#include <stdexcept>

#include "debian13.h"
#include "samba_dc.h"
#include "service_kit.h"
#include "services.h"

namespace qrl_e2e {

namespace {

#define QRL_SERVICE_KIND(name, principal, user, command, command_debian13,     \
                         listener_accepts, debian12, debian13)                 \
  ServiceKindFacts{                                                            \
      ServiceKind::name, #name,    principal, user, command, command_debian13, \
      listener_accepts,  debian12, debian13},
constexpr ServiceKindFacts kKinds[] = {
#include "service_kinds.def"
};
#undef QRL_SERVICE_KIND

using Starter = std::unique_ptr<Service> (*)(ServiceHost &,
                                             const ServiceConfig &);
#define QRL_SERVICE_KIND(name, ...) service_kit::start_##name,
constexpr Starter kStarters[] = {
#include "service_kinds.def"
};
#undef QRL_SERVICE_KIND

} // namespace

const ServiceKindFacts &facts(ServiceKind kind) {
  for (const ServiceKindFacts &f : kKinds)
    if (f.kind == kind)
      return f;
  throw std::invalid_argument("unknown service kind");
}

std::vector<ServiceKind> all_service_kinds() {
  std::vector<ServiceKind> kinds;
  for (const ServiceKindFacts &f : kKinds)
    kinds.push_back(f.kind);
  return kinds;
}

const char *service_name(ServiceKind kind) { return facts(kind).name; }

std::string service_principal(ServiceKind kind) {
  return facts(kind).principal;
}

std::string acceptor_user(ServiceKind kind) { return facts(kind).user; }

std::string acceptor_command(ServiceKind kind) {
  return in_debian13() ? facts(kind).command_debian13 : facts(kind).command;
}

std::vector<std::string> agent_serving(const std::vector<ServiceKind> &kinds) {
  std::vector<std::string> options;
  for (const ServiceKind kind : kinds) {
    const std::string user = acceptor_user(kind);
    bool listed = user == "root";
    for (size_t i = 1; i < options.size(); i += 2)
      listed = listed || options[i] == user;
    if (!listed)
      options.insert(options.end(), {"--allow-user", user});
  }
  return options;
}

void add_service_principals(const Realm &realm,
                            const std::string &keytab_path) {
  for (const ServiceKind kind : all_service_kinds()) {
    realm.kadmin("addprinc -randkey " + service_principal(kind));
    realm.kadmin("ktadd -k " + keytab_path + " " + service_principal(kind));
  }
}

void add_service_principals(SambaDc &dc, const std::string &keytab_path) {
  for (const ServiceKind kind : all_service_kinds()) {
    SambaServiceSpec service;
    service.name = std::string("qrl-") + service_name(kind);
    service.spns = {service_principal(kind)};
    dc.add_service(service, {keytab_path});
  }
}

ServiceLogin Service::run_client(const std::vector<std::string> &argv,
                                 const std::string &want) const {
  const CommandResult r = run_command(argv, "", 30000);
  ServiceLogin login;
  login.millis = r.millis;
  login.ok = r.ok() && r.output.find(want) != std::string::npos;
  login.output = r.output;
  if (!login.ok)
    login.output = r.describe(argv) + "\n(a login prints '" + want + "')\n" +
                   name() + "'s log:\n" + service_kit::tail(log());
  return login;
}

std::unique_ptr<Service> start_service(ServiceKind kind, ServiceHost &host,
                                       const ServiceConfig &config) {
  return kStarters[static_cast<size_t>(kind)](host, config);
}

} // namespace qrl_e2e
