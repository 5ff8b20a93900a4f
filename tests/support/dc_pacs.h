// The PACs that real Samba AD DCs issued, kept as files in pacs/ beside this
// header (see its README.md): one row per shape, saying how the saving run
// (tests/e2e/support/save_dc_pacs.cpp) made it, and what the unit test
// (tests/unit/dc_pac_test.cpp) checks of the saved PAC. A new shape is a row
// here, one run of the saving tool with its name, and the two files it
// writes.
#ifndef QRL_TEST_DC_PACS_H
#define QRL_TEST_DC_PACS_H

#include <cstdint>
#include <ostream>
#include <vector>

namespace qrl_test {

// How the saving run gets the service ticket whose PAC it saves.
enum class TicketWay {
  // kinit with the user's password, then a ticket for host/localhost.
  initial,
  // The same with a forwardable TGT (kinit -f).
  forwardable,
  // The service account qrl-s4u (trusted to authenticate for delegation)
  // asks for a ticket to itself on the user's behalf (S4U2Self, protocol
  // transition); its key verifies the PAC.
  s4u2self,
  // qrl-s4u, allowed to delegate to host/localhost, asks for a ticket for
  // the user to host/localhost with the ticket of s4u2self as evidence
  // (S4U2Proxy, constrained delegation): the PAC carries the delegation
  // information (buffer 11) naming qrl-s4u.
  s4u2proxy,
};

// The flags of the UPN and DNS information (buffer 12).
// U: the user has no userPrincipalName; the UPN is made of the SAM name and
// the DNS domain.
inline constexpr uint32_t kUpnConstructed = 0x1;
// S: the SAM name and the SID follow (the extended form).
inline constexpr uint32_t kUpnSamNameAndSid = 0x2;

struct DcPacShape {
  const char *stem; // pacs/STEM.pac and pacs/STEM.ticket
  // Samba 4.22 of the Debian 13 root (build/debian13-root) at functional
  // level 2016; otherwise the host's Samba 4.17 at its default level.
  bool debian13;
  const char *user;       // whose login it is
  int groups;             // groups made for the user besides Domain Users
  const char *department; // a client claim on department, or ""
  TicketWay way;
  std::vector<uint32_t> buffer_types; // in the PAC's order
  uint32_t upn_flags;                 // buffer 12's
};

// For GoogleTest's messages.
inline void PrintTo(const DcPacShape &shape, std::ostream *out) {
  *out << shape.stem;
}

// Samba 4.17: logon info, client info, UPN/DNS info, server and KDC
// checksums, ticket and full checksums. Samba 4.22 at functional level 2016
// puts the client claims (13) after the logon info. Both write the UPN and
// DNS information in its extended form (S, with the SAM name and SID) and
// do not mark the UPN as constructed (U).
inline const std::vector<DcPacShape> &dc_pac_shapes() {
  static const std::vector<uint32_t> samba417 = {1, 10, 12, 6, 7, 16, 19};
  static const std::vector<DcPacShape> shapes = {
      {"samba4.17-alice-0-groups", false, "alice", 0, "", TicketWay::initial,
       samba417, kUpnSamNameAndSid},
      {"samba4.17-bob-40-groups", false, "bob", 40, "", TicketWay::initial,
       samba417, kUpnSamNameAndSid},
      {"samba4.17-carol-400-groups", false, "carol", 400, "",
       TicketWay::initial, samba417, kUpnSamNameAndSid},
      {"samba4.17-erin-3000-groups", false, "erin", 3000, "",
       TicketWay::initial, samba417, kUpnSamNameAndSid},
      {"samba4.17-frank-s4u2self", false, "frank", 0, "", TicketWay::s4u2self,
       samba417, kUpnSamNameAndSid},
      // The delegation information (11) after the logon info.
      {"samba4.17-grace-s4u2proxy",
       false,
       "grace",
       0,
       "",
       TicketWay::s4u2proxy,
       {1, 11, 10, 12, 6, 7, 16, 19},
       kUpnSamNameAndSid},
      {"samba4.22-dave-claims",
       true,
       "dave",
       2,
       "Research",
       TicketWay::initial,
       {1, 13, 10, 12, 6, 7, 16, 19},
       kUpnSamNameAndSid},
  };
  return shapes;
}

} // namespace qrl_test

#endif
