#!/usr/bin/python3
"""Directory changes for the test kit's throwaway Samba AD DC.

usage: samba_admin.py SMB_CONF COMMAND < request.json > result.json

Works on the DC's own database (sam.ldb, through python3-samba's SamDB)
in one transaction per run, so that a user in 1,000 groups takes well under a
second instead of 1,000 samba-tool runs. Commands (request and result are
JSON objects):

  domain-sid   {}  ->  {"sid": "S-1-5-21-..."}
  add-user     {"name", "password", "groups": [names],
                "attributes": {name: value} (optional)}
               creates the groups that do not exist yet (global security
               groups in CN=Users), the user with the attributes given, and
               its memberships
               ->  {"name", "sid", "rid", "primary_group": GROUP,
                    "groups": [GROUP, ...] in request order}
               GROUP = {"name", "sid", "rid"}
  add-service  {"name", "password", "spns": [...], "enctypes": N}
               a user account carrying the SPNs, with
               msDS-SupportedEncryptionTypes = N   ->  {"name", "sid", "rid"}
  account-flags {"name", "set": N, "clear": N}
               sets and clears bits of the account's userAccountControl
               (e.g. 0x2000000, NO_AUTH_DATA_REQUIRED)
               ->  {"name", "userAccountControl": N} as it is afterwards

Errors go to stderr as one line saying what failed; the exit status is 1.
Needs Debian's /usr/bin/python3 with python3-samba.
"""

import json
import sys

try:
    import ldb
    from samba.auth import system_session
    from samba.dcerpc import security
    from samba.ndr import ndr_unpack
    from samba.param import LoadParm
    from samba.samdb import SamDB
except ImportError as e:
    sys.exit("samba_admin.py: python3-samba is missing (%s): install it with "
             "apt-get install python3-samba, and run this with /usr/bin/python3"
             % e)

# ADS_GROUP_TYPE_GLOBAL_GROUP | ADS_GROUP_TYPE_SECURITY_ENABLED, as a signed
# 32-bit value, which is how the directory stores it.
GLOBAL_SECURITY_GROUP = -2147483646


def open_samdb(smb_conf):
    lp = LoadParm()
    lp.load(smb_conf)
    return SamDB(url=lp.samdb_url(), session_info=system_session(lp), lp=lp)


def sid_of(msg):
    return str(ndr_unpack(security.dom_sid, msg["objectSid"][0]))


def rid_of(sid):
    return int(sid.rsplit("-", 1)[1])


def find_account(samdb, name, attrs=("objectSid",)):
    res = samdb.search(base=samdb.domain_dn(), scope=ldb.SCOPE_SUBTREE,
                       expression="(sAMAccountName=%s)" % ldb.binary_encode(name),
                       attrs=list(attrs))
    return res[0] if len(res) == 1 else None


def group_json(samdb, name):
    msg = find_account(samdb, name)
    sid = sid_of(msg)
    return {"name": name, "sid": sid, "rid": rid_of(sid)}


def domain_sid(samdb, _request):
    return {"sid": str(samdb.get_domain_sid())}


def add_user(samdb, request):
    name = request["name"]
    groups = request.get("groups", [])
    if len(set(groups)) != len(groups):
        raise ValueError("a group is named twice in the list for user " + name)
    if find_account(samdb, name) is not None:
        raise ValueError("an account named %s exists already" % name)
    users_dn = "CN=Users," + str(samdb.domain_dn())
    samdb.transaction_start()
    try:
        samdb.newuser(name, request["password"])
        user_dn = str(find_account(samdb, name, ("dn",)).dn)
        attributes = request.get("attributes") or {}
        if attributes:
            m = ldb.Message()
            m.dn = ldb.Dn(samdb, user_dn)
            for attr, value in attributes.items():
                m[attr] = ldb.MessageElement(str(value), ldb.FLAG_MOD_REPLACE,
                                             attr)
            samdb.modify(m)
        for group in groups:
            existing = find_account(samdb, group, ("dn",))
            if existing is None:
                dn = ldb.Dn(samdb, "CN=group," + users_dn)
                dn.set_component(0, "CN", group)  # escapes the name
                group_dn = str(dn)
                samdb.add({"dn": group_dn, "objectClass": "group",
                           "sAMAccountName": group,
                           "groupType": str(GLOBAL_SECURITY_GROUP)})
            else:
                group_dn = str(existing.dn)
            m = ldb.Message()
            m.dn = ldb.Dn(samdb, group_dn)
            m["member"] = ldb.MessageElement(user_dn, ldb.FLAG_MOD_ADD, "member")
            samdb.modify(m)
    except BaseException:
        samdb.transaction_cancel()
        raise
    samdb.transaction_commit()

    user = find_account(samdb, name, ("objectSid", "primaryGroupID"))
    sid = sid_of(user)
    primary_rid = int(user["primaryGroupID"][0])
    primary_sid = "%s-%d" % (samdb.get_domain_sid(), primary_rid)
    res = samdb.search(base="<SID=%s>" % primary_sid, scope=ldb.SCOPE_BASE,
                       attrs=["sAMAccountName"])
    return {
        "name": name,
        "sid": sid,
        "rid": rid_of(sid),
        "primary_group": {"name": str(res[0]["sAMAccountName"][0]),
                          "sid": primary_sid, "rid": primary_rid},
        "groups": [group_json(samdb, g) for g in groups],
    }


def add_service(samdb, request):
    name = request["name"]
    if find_account(samdb, name) is not None:
        raise ValueError("an account named %s exists already" % name)
    samdb.transaction_start()
    try:
        samdb.newuser(name, request["password"])
        user = find_account(samdb, name, ("dn",))
        m = ldb.Message()
        m.dn = user.dn
        m["servicePrincipalName"] = ldb.MessageElement(
            [str(s) for s in request["spns"]], ldb.FLAG_MOD_ADD,
            "servicePrincipalName")
        m["msDS-SupportedEncryptionTypes"] = ldb.MessageElement(
            str(int(request["enctypes"])), ldb.FLAG_MOD_REPLACE,
            "msDS-SupportedEncryptionTypes")
        samdb.modify(m)
    except BaseException:
        samdb.transaction_cancel()
        raise
    samdb.transaction_commit()
    sid = sid_of(find_account(samdb, name))
    return {"name": name, "sid": sid, "rid": rid_of(sid)}


def account_flags(samdb, request):
    name = request["name"]
    user = find_account(samdb, name, ("userAccountControl",))
    if user is None:
        raise ValueError("no account named %s" % name)
    uac = int(user["userAccountControl"][0])
    uac = (uac | int(request.get("set", 0))) & ~int(request.get("clear", 0))
    m = ldb.Message()
    m.dn = user.dn
    m["userAccountControl"] = ldb.MessageElement(
        str(uac), ldb.FLAG_MOD_REPLACE, "userAccountControl")
    samdb.modify(m)
    after = find_account(samdb, name, ("userAccountControl",))
    return {"name": name,
            "userAccountControl": int(after["userAccountControl"][0])}


COMMANDS = {"domain-sid": domain_sid, "add-user": add_user,
            "add-service": add_service, "account-flags": account_flags}


def main(argv):
    if len(argv) != 3 or argv[2] not in COMMANDS:
        sys.stderr.write(__doc__)
        return 2
    try:
        request = json.load(sys.stdin)
        samdb = open_samdb(argv[1])
        result = COMMANDS[argv[2]](samdb, request)
    except Exception as e:  # one line for the caller's error message
        sys.stderr.write("samba_admin.py %s: %s: %s\n"
                         % (argv[2], type(e).__name__, e))
        return 1
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
