// The whole login for the login benchmarks: a throwaway realm, its service
// key in a memory keytab, fresh AP-REQs with PACs of each size, and the
// library's plug-in tree (in a private mount namespace) that holds qrl_pac.so,
// the do-nothing module or nothing. krb5_rd_req of such an AP-REQ is a login
// as an acceptor makes it.
#ifndef QRL_BENCH_LOGIN_WORLD_H
#define QRL_BENCH_LOGIN_WORLD_H

#include <krb5/krb5.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "e2e_support.h"

namespace bench {

namespace fs = std::filesystem;
using qrl_test::Bytes;

enum class PluginSet { empty, noop, qrl_pac };

// The library's plug-in tree, replaced (in a private mount namespace) by a
// copy whose authdata/ directory this class fills. The library rescans that
// directory on every krb5_rd_req, so switching is a link or an unlink.
class PluginTree {
public:
  // Returns "" or why the login benchmarks cannot run here.
  std::string enter() {
    qrl_e2e::PluginSetup setup;
    setup.module = QRL_MODULE_PATH;
    setup.kvex = QRL_KVEX_PATH;
    std::string why = qrl_e2e::enter_plugin_namespace(setup);
    if (!why.empty())
      return why;
    try {
      dir_ = std::make_unique<qrl_e2e::TempDir>("qrl-bench-plugins");
      const fs::path tree = fs::path(dir_->path()) / "plugins";
      fs::copy(qrl_e2e::host_plugin_dir(), tree,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      fs::remove_all(tree / "authdata");
      fs::create_directories(tree / "authdata");
      authdata_ = tree / "authdata";
      const fs::path stage = fs::path(dir_->path()) / "stage";
      fs::create_directories(stage);
      fs::copy_file(QRL_MODULE_PATH, stage / "qrl_pac.so");
      fs::copy_file(QRL_NOOP_MODULE_PATH, stage / "qrl_bench_noop.so");
      stage_ = stage;
      mount_point_ = qrl_e2e::host_plugin_dir();
      if (mount(tree.c_str(), mount_point_.c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        return "cannot bind-mount a plug-in tree over " + mount_point_ + ": " +
               std::strerror(errno);
      mounted_ = true;
    } catch (const std::exception &e) {
      return std::string("cannot prepare the plug-in tree: ") + e.what();
    }
    return "";
  }

  ~PluginTree() {
    if (mounted_)
      umount2(mount_point_.c_str(), MNT_DETACH);
  }

  void use(PluginSet set) {
    for (const char *name : {"qrl_pac.so", "qrl_bench_noop.so"})
      fs::remove(authdata_ / name);
    if (set == PluginSet::noop)
      fs::create_hard_link(stage_ / "qrl_bench_noop.so",
                           authdata_ / "qrl_bench_noop.so");
    if (set == PluginSet::qrl_pac)
      fs::create_hard_link(stage_ / "qrl_pac.so", authdata_ / "qrl_pac.so");
  }

private:
  std::unique_ptr<qrl_e2e::TempDir> dir_;
  fs::path authdata_;
  fs::path stage_;
  std::string mount_point_;
  bool mounted_ = false;
};

// A throwaway realm, the service key in a memory keytab (so that no file is
// read per login), and fresh AP-REQs carrying PACs of each size: a ticket
// from the realm's KDC for 144 B, tickets forged with the service key around
// PACs signed by it for the larger sizes.
class Login {
public:
  Login() = default;
  Login(const Login &) = delete;
  Login &operator=(const Login &) = delete;
  ~Login() = default;

  // Before any Kerberos context exists: the realm points the environment at
  // its configuration. Returns "" or why the login benchmarks cannot run.
  std::string start() {
    if (geteuid() != 0)
      return "not root: the login benchmarks need a private mount namespace "
             "to put modules into the library's plug-in directory; run as "
             "root (sudo ./run bench) for them";
    try {
      realm_ = std::make_unique<qrl_e2e::Realm>();
    } catch (const std::exception &e) {
      return std::string("cannot start a throwaway realm: ") + e.what();
    }
    return tree_.enter();
  }

  void set_context(krb5_context ctx) {
    ctx_ = ctx;
    key_ = std::make_unique<qrl_e2e::ServiceKey>(ctx, realm_->keytab(),
                                                 realm_->service_principal());
    qrl_test::check(ctx, krb5_kt_resolve(ctx, "MEMORY:qrl-bench", &keytab_),
                    "krb5_kt_resolve");
    krb5_keytab_entry entry{};
    qrl_test::check(ctx,
                    krb5_parse_name(ctx, realm_->service_principal().c_str(),
                                    &entry.principal),
                    "krb5_parse_name");
    entry.vno = key_->kvno;
    entry.key = *key_->key;
    qrl_test::check(ctx, krb5_kt_add_entry(ctx, keytab_, &entry),
                    "krb5_kt_add_entry");
    krb5_free_principal(ctx, entry.principal);
    qrl_test::check(
        ctx, krb5_parse_name(ctx, realm_->user_principal().c_str(), &client_),
        "krb5_parse_name");
    kdc_key_ = qrl_test::random_key(ctx);
  }

  // Frees what set_context made, while the context still exists.
  void release() {
    if (keytab_ != nullptr)
      krb5_kt_close(ctx_, keytab_);
    keytab_ = nullptr;
    if (client_ != nullptr)
      krb5_free_principal(ctx_, client_);
    if (kdc_key_ != nullptr)
      krb5_free_keyblock(ctx_, kdc_key_);
    client_ = nullptr;
    kdc_key_ = nullptr;
    key_.reset();
  }

  void use(PluginSet set) { tree_.use(set); }

  // An AP-REQ made now (its authenticator is fresh) for a PAC of nominal
  // size; also the size of that PAC.
  Bytes ap_req(size_t nominal, size_t *pac_size) const {
    if (nominal == kPacSizes[0]) {
      Bytes ap = qrl_e2e::kdc_ap_req(ctx_, realm_->service_principal());
      *pac_size = 144;
      return ap;
    }
    const auto authtime = static_cast<krb5_timestamp>(std::time(nullptr)) - 5;
    qrl_e2e::ForgeSpec forge;
    forge.client = realm_->user_principal();
    forge.server = realm_->service_principal();
    forge.authtime = authtime;
    forge.pacs.push_back(qrl_test::signed_pac(ctx_, client_, authtime,
                                              key_->key, kdc_key_, nominal));
    *pac_size = forge.pacs[0].size();
    return qrl_e2e::forge_ap_req(ctx_, *key_, forge);
  }

  // One login as a service does it.
  krb5_error_code accept(const Bytes &ap_req) const {
    krb5_data in{};
    in.length = static_cast<unsigned int>(ap_req.size());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): only read.
    in.data = const_cast<char *>(reinterpret_cast<const char *>(ap_req.data()));
    krb5_auth_context ac = nullptr;
    krb5_ticket *ticket = nullptr;
    const krb5_error_code ret =
        krb5_rd_req(ctx_, &ac, &in, nullptr, keytab_, nullptr, &ticket);
    if (ticket != nullptr)
      krb5_free_ticket(ctx_, ticket);
    if (ac != nullptr)
      krb5_auth_con_free(ctx_, ac);
    return ret;
  }

  std::string message(krb5_error_code code) const {
    const char *m = krb5_get_error_message(ctx_, code);
    std::string s = m;
    krb5_free_error_message(ctx_, m);
    return s;
  }

private:
  std::unique_ptr<qrl_e2e::Realm> realm_;
  PluginTree tree_;
  krb5_context ctx_ = nullptr;
  std::unique_ptr<qrl_e2e::ServiceKey> key_;
  krb5_keytab keytab_ = nullptr;
  krb5_principal client_ = nullptr;
  krb5_keyblock *kdc_key_ = nullptr;
};

} // namespace bench

#endif
