#!/usr/bin/python3
"""Decode PACs with Samba's own NDR decoder and print what they hold as JSON.

usage: pac_info.py PAC_FILE...

Each file holds one PAC, raw (the bytes of an authorization-data element of
type 128). Prints one JSON array, an object per file in argument order:

  file, size, buffer_types (in PAC order),
  buffers [{type, size}] (in PAC order, sizes as the PAC's header says),
  logon_info: account_name, logon_domain, domain_sid, user_rid, user_sid,
              primary_group_rid, groups [{rid, sid, attributes}],
              extra_sids [{sid, attributes}],
              resource_groups {domain_sid, groups [{rid, sid, attributes}]}
  upn_dns_info: upn, dns_domain, flags (and sam_name, sid when present)
  client_info: name, time (Unix seconds), nttime
  client_claims: the client claims (buffer 13) as [{source_type, id, type,
              values}], values as strings; [] for an empty buffer 13 (as
              Samba 4.20 and later put in at levels without claims)

A part whose buffer is absent is null. A file that does not decode is an
error: one line on stderr naming it, exit status 1. Needs Debian's
/usr/bin/python3 with python3-samba.
"""

import json
import struct
import sys

try:
    from samba.dcerpc import krb5pac
    from samba.ndr import ndr_unpack
except ImportError as e:
    sys.exit("pac_info.py: python3-samba is missing (%s): install it with "
             "apt-get install python3-samba, and run this with /usr/bin/python3"
             % e)

PAC_TYPE_CLIENT_CLAIMS_INFO = 13

# 100 ns intervals between 1601-01-01 and 1970-01-01.
NTTIME_UNIX_EPOCH = 116444736000000000


def text(s):
    """An lsa.String / StringLarge, or a plain str, as str ("" for none)."""
    if s is None:
        return ""
    value = getattr(s, "string", s)
    return "" if value is None else str(value)


def rid_list(domain_sid, array):
    if array is None or array.count == 0 or array.rids is None:
        return []
    return [{"rid": g.rid, "sid": "%s-%d" % (domain_sid, g.rid),
             "attributes": g.attributes} for g in array.rids]


def logon_info(info):
    info3 = info.info.info3
    base = info3.base
    domain_sid = str(base.domain_sid)
    extra = []
    if info3.sidcount and info3.sids is not None:
        extra = [{"sid": str(s.sid), "attributes": s.attributes}
                 for s in info3.sids]
    resource = None
    rg = info.info.resource_groups
    if rg is not None and rg.domain_sid is not None:
        resource = {"domain_sid": str(rg.domain_sid),
                    "groups": rid_list(str(rg.domain_sid), rg.groups)}
    return {
        "account_name": text(base.account_name),
        "logon_domain": text(base.logon_domain),
        "domain_sid": domain_sid,
        "user_rid": base.rid,
        "user_sid": "%s-%d" % (domain_sid, base.rid),
        "primary_group_rid": base.primary_gid,
        "groups": rid_list(domain_sid, base.groups),
        "extra_sids": extra,
        "resource_groups": resource,
    }


def upn_dns_info(info):
    out = {"upn": text(info.upn_name), "dns_domain": text(info.dns_domain_name),
           "flags": info.flags}
    # PAC_UPN_DNS_FLAG_HAS_SAM_NAME_AND_SID
    if info.flags & 2:
        out["sam_name"] = text(info.ex.samaccountname)
        out["sid"] = str(info.ex.objectsid)
    return out


def client_info(info):
    return {"name": text(info.account_name),
            "time": (info.logon_time - NTTIME_UNIX_EPOCH) // 10**7,
            "nttime": info.logon_time}


def header_buffers(data):
    """(type, size, offset) of each buffer, from the PAC's own header."""
    count, _version = struct.unpack_from("<II", data, 0)
    return [struct.unpack_from("<IIQ", data, 8 + 16 * i) for i in range(count)]


def client_claims(blob):
    """The claims of a client-claims buffer (MS-ADTS claims set metadata)."""
    if len(blob) == 0:
        return []
    from samba.dcerpc import claims  # python3-samba 4.20 and later
    metadata = ndr_unpack(claims.CLAIMS_SET_METADATA_NDR, blob).claims.metadata
    if metadata.compression_format != claims.CLAIMS_COMPRESSION_FORMAT_NONE:
        raise ValueError("compressed claims sets (format %d) are not decoded"
                         % metadata.compression_format)
    # The decoder unpacks the claims set itself (as CLAIMS_SET_NDR).
    claims_set = metadata.claims_set.claims.claims
    out = []
    for array in claims_set.claims_arrays or []:
        for entry in array.claim_entries or []:
            out.append({"source_type": array.claims_source_type,
                        "id": text(entry.id), "type": entry.type,
                        "values": [text(v) for v in entry.values.values]})
    return out


def decode(path):
    with open(path, "rb") as f:
        data = f.read()
    pac = ndr_unpack(krb5pac.PAC_DATA, data)
    out = {"file": path, "size": len(data),
           "buffer_types": [b.type for b in pac.buffers],
           "buffers": [], "logon_info": None, "upn_dns_info": None,
           "client_info": None, "client_claims": None}
    for btype, size, offset in header_buffers(data):
        out["buffers"].append({"type": btype, "size": size})
        if btype == PAC_TYPE_CLIENT_CLAIMS_INFO:
            out["client_claims"] = client_claims(data[offset:offset + size])
    for b in pac.buffers:
        if b.type == krb5pac.PAC_TYPE_LOGON_INFO:
            out["logon_info"] = logon_info(b.info)
        elif b.type == krb5pac.PAC_TYPE_UPN_DNS_INFO:
            out["upn_dns_info"] = upn_dns_info(b.info)
        elif b.type == krb5pac.PAC_TYPE_LOGON_NAME:
            out["client_info"] = client_info(b.info)
    return out


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        sys.stderr.write(__doc__)
        return 2
    results = []
    for path in argv[1:]:
        try:
            results.append(decode(path))
        except Exception as e:  # one line naming the file
            sys.stderr.write("pac_info.py: %s is not a PAC that Samba can "
                             "decode: %s: %s\n" % (path, type(e).__name__, e))
            return 1
    json.dump(results, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
