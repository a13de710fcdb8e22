#!/usr/bin/env python3
"""Checks that the static lorwick-mcp needs nothing at run time.

  - no program interpreter and no dynamic section: the kernel starts it as it
    is, with no dynamic loader and no shared library;
  - none of glibc's name-service functions is linked in (getaddrinfo,
    getpwnam and the like, and NSS itself): a static glibc serves them by
    loading NSS modules, which must match the glibc the program was built
    with. libcurl resolves names through c-ares, and the few functions that
    OpenSSL and c-ares refer to go to stubs (src/main/no_nss.cpp).

usage: check_linkage.py PROGRAM READELF NM
"""

import re
import subprocess
import sys

FORBIDDEN = re.compile(
    r"^(getaddrinfo|freeaddrinfo|getnameinfo|gethostby\w*|gethostent\w*|getservby\w*|"
    r"getprotoby\w*|getnetby\w*|getpw\w*|getgr(?:nam|gid|ent|ouplist)\w*|getspnam\w*|getlogin\w*|initgroups|"
    r"__nss_\w*|_nss_\w*)$")


def main():
    program, readelf, nm = sys.argv[1:4]
    failures = []
    headers = subprocess.run([readelf, "-lW", program], capture_output=True, text=True,
                             check=True).stdout
    if "INTERP" in headers or "Requesting program interpreter" in headers:
        failures.append("it asks for a program interpreter (it is dynamically linked)")
    dynamic = subprocess.run([readelf, "-dW", program], capture_output=True, text=True,
                             check=True).stdout
    if "There is no dynamic section" not in dynamic:
        failures.append("it has a dynamic section:\n" + dynamic)
    symbols = subprocess.run([nm, program], capture_output=True, text=True, check=True).stdout
    defined = set()
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWwDdBb":
            defined.add(parts[2])
    if not defined:
        failures.append("nm lists no symbols (is the program stripped?)")
    nss = sorted(s for s in defined if FORBIDDEN.match(s))
    if nss:
        failures.append("glibc's name services are linked in: " + ", ".join(nss))
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"ok: statically linked, {len(defined)} symbols, none of glibc's name services")
    return 0


if __name__ == "__main__":
    sys.exit(main())
