#!/usr/bin/python3
"""Writes the system call filter of a systemd unit as a seccomp program, for
a sandbox that stands in for systemd where systemd cannot run
(tests/systemd/unit_sandbox_test.sh hands it to bwrap --seccomp).

    seccomp-filter.py UNIT OUT

From UNIT it takes SystemCallFilter= (an allow list, then ~ deny lists,
groups expanded as `systemd-analyze syscall-filter` lists them),
SystemCallErrorNumber= (the errno a refused call returns) and
RestrictAddressFamilies= (socket() only for the families named; with one
family named the others get EAFNOSUPPORT, as systemd's own filter gives). Calls the local libseccomp
does not know are left out: the kernel has none of them either.
"""
import errno
import re
import socket
import subprocess
import sys

import seccomp


def groups():
    """Each group of `systemd-analyze syscall-filter`: its members (calls and groups)."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True, capture_output=True, text=True).stdout
    result, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = result.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return result


def expand(names, table):
    calls = set()
    for name in names:
        if name.startswith("@"):
            calls |= expand(table.get(name, []), table)
        else:
            calls.add(name)
    return calls


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: seccomp-filter.py UNIT OUT\n")
        return 2
    allow, deny, families, errnum = None, set(), None, errno.EPERM
    table = groups()
    for line in open(argv[1]):
        m = re.match(r"^(\w+)=(.*)$", line.strip())
        if not m:
            continue
        key, value = m.groups()
        if key == "SystemCallFilter":
            if value.startswith("~"):
                deny |= expand(value[1:].split(), table)
            else:
                allow = (allow or set()) | expand(value.split(), table)
        elif key == "SystemCallErrorNumber":
            errnum = getattr(errno, value)
        elif key == "RestrictAddressFamilies":
            families = [getattr(socket, name) for name in value.split()]
    if allow is None:
        sys.stderr.write("seccomp-filter.py: the unit has no allow list\n")
        return 1
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errnum))
    for call in sorted(allow - deny):
        if call == "socket" and families is not None:
            continue
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError, OSError):
            pass  # not a call of this kernel's ABI
    if "socket" in allow - deny and families is not None:
        for family in families:
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
        if len(families) == 1:
            f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.NE, families[0]))
    with open(argv[2], "wb") as out:
        f.export_bpf(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
