// qrl-pac-check --login: a service ticket from the realm's KDC, accepted
// here through krb5_rd_req as each service user would accept a login.
//
// How the ticket is obtained. With the keytab's key the check asks the KDC
// for initial credentials as the principal itself (an AS exchange, giving a
// TGT with the principal's own PAC), then for a service ticket to that same
// principal with that TGT (a TGS exchange). That second step is the one
// every real login to the service takes: the KDC copies the PAC from the
// client's TGT into the service ticket, decides by the *service* account
// whether to include it (Active Directory's NO_AUTH_DATA_REQUIRED in its
// userAccountControl, MIT's +no_auth_data_required or disable_pac), and signs
// it with the service key. So the ticket carries exactly the kind of PAC a
// user's login ticket to this service would, made, copied and signed the
// same way, and a KDC that would give logins no PAC gives this one none.
// S4U2Self (a ticket to ourselves on behalf of some user) would need a user
// to name, is refused or treated differently by KDC policy (MIT needs the
// principal to be allowed to, AD marks it "service asserted identity" rather
// than a login's "authentication authority asserted identity"), so it would
// test something other than a login. The check works the same against
// MIT's KDC and a Samba or Windows AD DC.
//
// How it is accepted. The AP-REQ is made here once; then, for root and for
// each --as user, a child copies the principal's keys from the keytab into a
// MEMORY keytab while it is still root, takes on the user's uid, gid and
// groups, and calls krb5_rd_req with that keytab: the Kerberos library loads
// the module from its plug-in directory in that child, exactly as in a
// service's process, and the module hands the verified PAC to the agent.
// The replay cache is off for these acceptances (the auth context's flags
// are cleared), so that the check writes no replay-cache file and the same
// AP-REQ can be accepted once per user; the clock-skew check still applies.
#include "check_login.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "check_login_parts.h"
#include "check_report.h"
#include "krb5_handles.h"

namespace qrl_check {

// "uid U, gid G, groups a,b" of the calling process.
std::string identity() {
  std::vector<gid_t> groups(
      static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (std::find(groups.begin(), groups.end(), getgid()) == groups.end())
    groups.insert(groups.begin(), getgid());
  std::string names;
  for (const gid_t g : groups) {
    const group *gr = getgrgid(g);
    names += (names.empty() ? "" : ",") +
             (gr != nullptr ? std::string(gr->gr_name) : std::to_string(g));
  }
  return "uid " + std::to_string(getuid()) + ", gid " +
         std::to_string(getgid()) + ", groups " + names;
}

void check_login(Host &host) {
  if (!host.login)
    return;
  std::vector<User> users;
  for (const User &u : host.users)
    if (u.unknown.empty()) // an unknown --as user has its FAIL line already
      users.push_back(u);
  const std::optional<Ticket> ticket = ticket_in_child(host.login_options);
  if (!ticket) {
    report(Status::skip, "login PAC", "there is no ticket (see above)");
    for (const User &u : users)
      report(Status::skip, "login as " + u.name,
             "there is no ticket to accept (see the login ticket line)");
    return;
  }
  // Accepting loads every file in the plug-in directory, as root first:
  // only once the checks found nothing there others could change.
  if (!host.dir.trusted || !host.loader_trusted) {
    report(Status::skip, "login PAC",
           "the ticket is not accepted here (see "
           "the login as lines)");
    for (const User &u : users)
      report(Status::skip, "login as " + u.name,
             "accepting loads every file in the plug-in directory, and "
             "nothing is loaded until the plug-in directory and loader "
             "environment lines pass");
    return;
  }
  std::vector<Answer> answers;
  answers.reserve(users.size());
  for (const User &u : users)
    answers.push_back(accept_as(*ticket, u));

  // The PAC as the first acceptance found it (all see the same ticket).
  const auto first =
      std::find_if(answers.begin(), answers.end(), [](const Answer &a) {
        return a.status == 'O' || a.status == 'V' || a.status == 'N';
      });
  if (first == answers.end()) {
    report(Status::skip, "login PAC",
           "the ticket was not accepted (see the login as lines)");
  } else if (first->status == 'N') {
    const NoPac why = no_pac_cause(ticket->principal);
    report(Status::fail, "login PAC", why.what, why.advice);
  } else {
    // A logon-information buffer this command cannot read is said so, but
    // is no failure of the host: the module delivers the PAC whole.
    const qrl_krb5::Context c;
    const std::string text =
        c.code() == 0 ? describe_pac(c.get(), first->pac)
                      : "the ticket carries a PAC of " +
                            std::to_string(first->pac.size()) + " bytes";
    if (first->status == 'O')
      report(Status::ok, "login PAC", text);
    else
      report(Status::fail, "login PAC",
             text + "; it does not verify with the service key",
             "write the keytab again with the account's current keys");
  }
  for (size_t i = 0; i < users.size(); ++i) {
    Answer &a = answers[i];
    if (a.status == 'O')
      a.text += host.loaded.ok
                    ? "; the module in this process (pid " +
                          std::to_string(a.pid) +
                          ") then handed it to the agent, as it does for "
                          "every login accepted here"
                    : "; the module did not load (see the module line), so "
                      "nothing was delivered";
    if (!a.who.empty())
      a.text += " (" + a.who + ")";
    report(a.status == 'O' || a.status == 'N' ? Status::ok : Status::fail,
           "login as " + users[i].name, a.text);
  }
}

} // namespace qrl_check
