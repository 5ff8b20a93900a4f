// Owners of the Kerberos library's handles, for the check command, the tests
// and their support: each released with its own function. The tests' code
// throws the library's errors as std::runtime_error (check_or_throw and the
// Keytab constructor that opens by name); the check command adopts what it
// opened itself and keeps the codes.
#ifndef QRL_KRB5_HANDLES_H
#define QRL_KRB5_HANDLES_H

#include <krb5/krb5.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrl_krb5 {

// The library's message for code (ctx may be null).
inline std::string message(krb5_context ctx, krb5_error_code code) {
  const char *msg = krb5_get_error_message(ctx, code);
  std::string text = msg != nullptr ? msg : "unknown error";
  krb5_free_error_message(ctx, msg);
  return text;
}

// Throws "what: message" when code is not 0.
inline void check_or_throw(krb5_context ctx, krb5_error_code code,
                           const std::string &what) {
  if (code != 0)
    throw std::runtime_error(what + ": " + message(ctx, code));
}

// The principal in text form ("(unprintable principal)" if the library
// cannot write it).
inline std::string unparse(krb5_context ctx, krb5_const_principal p) {
  char *name = nullptr;
  if (krb5_unparse_name(ctx, p, &name) != 0)
    return "(unprintable principal)";
  std::string text = name;
  krb5_free_unparsed_name(ctx, name);
  return text;
}

// A library context of its own; code says why there is none.
class Context {
public:
  Context() : code_(krb5_init_context(&ctx_)) {}
  ~Context() {
    if (ctx_ != nullptr)
      krb5_free_context(ctx_);
  }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  krb5_context get() const { return ctx_; }
  krb5_error_code code() const { return code_; }

private:
  krb5_context ctx_ = nullptr;
  krb5_error_code code_;
};

// The library's objects, each released with its own function.
struct PrincipalDeleter {
  krb5_context ctx;
  void operator()(krb5_principal p) const { krb5_free_principal(ctx, p); }
};
using Principal = std::unique_ptr<krb5_principal_data, PrincipalDeleter>;
struct TicketDeleter {
  krb5_context ctx;
  void operator()(krb5_ticket *t) const { krb5_free_ticket(ctx, t); }
};
using Ticket = std::unique_ptr<krb5_ticket, TicketDeleter>;
struct AuthdataDeleter {
  krb5_context ctx;
  void operator()(krb5_authdata **list) const { krb5_free_authdata(ctx, list); }
};
using AuthdataList = std::unique_ptr<krb5_authdata *, AuthdataDeleter>;
struct DataDeleter {
  krb5_context ctx;
  void operator()(krb5_data *d) const { krb5_free_data(ctx, d); }
};
using Data = std::unique_ptr<krb5_data, DataDeleter>;

class Cache {
public:
  Cache(krb5_context ctx, krb5_ccache cc) : ctx_(ctx), cc_(cc) {}
  ~Cache() {
    if (cc_ != nullptr)
      krb5_cc_close(ctx_, cc_);
  }
  Cache(const Cache &) = delete;
  Cache &operator=(const Cache &) = delete;
  krb5_ccache get() const { return cc_; }
  // After krb5_cc_move or krb5_cc_destroy, which release the handle.
  void release() { cc_ = nullptr; }

private:
  krb5_context ctx_;
  krb5_ccache cc_;
};

class Keytab {
public:
  // Takes over kt, which may be null (then nothing is closed).
  Keytab(krb5_context ctx, krb5_keytab kt) : ctx_(ctx), kt_(kt) {}
  Keytab(krb5_context ctx, const std::string &name) : ctx_(ctx) {
    if (name.empty())
      check_or_throw(ctx, krb5_kt_default(ctx, &kt_),
                     "cannot open the default keytab");
    else
      check_or_throw(ctx, krb5_kt_resolve(ctx, name.c_str(), &kt_),
                     "cannot open keytab " + name);
  }
  ~Keytab() {
    if (kt_ != nullptr)
      (void)krb5_kt_close(ctx_, kt_);
  }
  Keytab(const Keytab &) = delete;
  Keytab &operator=(const Keytab &) = delete;
  krb5_keytab get() const { return kt_; }
  std::string name() const {
    char buf[1024] = {};
    if (krb5_kt_get_name(ctx_, kt_, buf, sizeof buf) != 0)
      return "(keytab)";
    return buf;
  }

private:
  krb5_context ctx_;
  krb5_keytab kt_ = nullptr;
};

// Every credential of a cache, released together.
struct CredList {
  krb5_context ctx;
  std::vector<krb5_creds> creds;
  explicit CredList(krb5_context c) : ctx(c) {}
  ~CredList() {
    for (krb5_creds &c : creds)
      krb5_free_cred_contents(ctx, &c);
  }
  CredList(const CredList &) = delete;
  CredList &operator=(const CredList &) = delete;
};

} // namespace qrl_krb5

#endif
