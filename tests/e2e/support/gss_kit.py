#!/usr/bin/python3
"""A GSS-API initiator and acceptor with python3-gssapi, for the host tests.

  gss_kit.py initiate SERVICE     base64 initial token for SERVICE (a
                                  host-based name such as host@localhost)
                                  from the default ccache
  gss_kit.py accept [EXPORT_FILE] reads a base64 token on stdin and accepts
                                  it with the default acceptor credentials
                                  (KRB5_KTNAME); prints pid=, initiator=,
                                  complete=; exports the context to
                                  EXPORT_FILE when given
  gss_kit.py import FILE          imports an exported context; prints
                                  initiator= and pac_sha256= (the SHA-256
                                  of the initiator name's urn:mspac:
                                  attribute, the whole PAC, or "none")
                                  (exit 0), or major=, minor=, message=
                                  (exit 1)

python3-gssapi is an extension module: Python opens it, and with it
libgssapi_krb5 and libkrb5, RTLD_LOCAL, so no Kerberos library is in the
process's global scope. Run it with Debian's /usr/bin/python3.
"""
import base64
import hashlib
import os
import sys

import gssapi


def initiate(service):
    name = gssapi.Name(service, gssapi.NameType.hostbased_service)
    ctx = gssapi.SecurityContext(name=name, usage="initiate",
                                 mech=gssapi.MechType.kerberos)
    print(base64.b64encode(ctx.step()).decode())


def accept(export_file):
    token = base64.b64decode(sys.stdin.readline().strip())
    ctx = gssapi.SecurityContext(usage="accept")
    ctx.step(token)
    print(f"pid={os.getpid()}")
    print(f"initiator={ctx.initiator_name}")
    print(f"complete={ctx.complete}")
    if export_file:
        with open(export_file, "wb") as out:
            out.write(ctx.export())


def import_context(path):
    with open(path, "rb") as f:
        token = f.read()
    try:
        ctx = gssapi.SecurityContext(token=token)
    except gssapi.exceptions.GSSError as e:
        print(f"major={e.maj_code}")
        print(f"minor={e.min_code}")
        print(f"message={e}")
        return 1
    print(f"initiator={ctx.initiator_name}")
    try:
        pac = b"".join(ctx.initiator_name.attributes[b"urn:mspac:"].values)
        print(f"pac_sha256={hashlib.sha256(pac).hexdigest()}")
    except (gssapi.exceptions.GSSError, KeyError):
        print("pac_sha256=none")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "initiate":
        initiate(argv[2])
        return 0
    if len(argv) in (2, 3) and argv[1] == "accept":
        accept(argv[2] if len(argv) == 3 else None)
        return 0
    if len(argv) == 3 and argv[1] == "import":
        return import_context(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
