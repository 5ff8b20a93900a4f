// The PACs a forger can make (see forged_pacs.h).
#include "forged_pacs.h"

#include <string>

namespace qrl_test {

Bytes forged_pac(krb5_context ctx, Forgery forgery, const PacFor &genuine) {
  switch (forgery) {
  case Forgery::other_server_key: {
    krb5_keyblock *other = random_key(ctx);
    Bytes pac = signed_pac(ctx, genuine.client, genuine.authtime, other,
                           genuine.kdc_key, genuine.size);
    krb5_free_keyblock(ctx, other);
    return pac;
  }
  case Forgery::other_client: {
    const krb5_data &realm = genuine.client->realm;
    krb5_principal mallory = nullptr;
    check(ctx,
          krb5_parse_name(
              ctx, ("mallory@" + std::string(realm.data, realm.length)).c_str(),
              &mallory),
          "krb5_parse_name");
    Bytes pac = signed_pac(ctx, mallory, genuine.authtime, genuine.server_key,
                           genuine.kdc_key, genuine.size);
    krb5_free_principal(ctx, mallory);
    return pac;
  }
  case Forgery::other_authtime:
    return signed_pac(ctx, genuine.client, genuine.authtime + 1,
                      genuine.server_key, genuine.kdc_key, genuine.size);
  }
  return {};
}

} // namespace qrl_test
