#!/usr/bin/env python3
"""Runs a program whose /dev is a folder of the running user's, for a peer run by a normal user.

    private-dev.py DIR PROGRAM [ARG...]

The program (and all it starts) runs in a user and mount namespace of its own, as the same user, with
DIR mounted over /dev: DIR gets every entry of the real /dev (devices and folders mounted onto it,
links copied), and what the program adds there stays in DIR. ssh-images.sh uses it so that the fake
LVM tools can make snapshot devices at /dev/GROUP/NAME, where the program under test reads them.
"""
import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        sys.exit("private-dev.py: %s: %s" % (what, os.strerror(ctypes.get_errno())))


def mount(source, target, flags):
    check(libc.mount(source and source.encode(), target.encode(), None, flags, None), "mount " + target)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder, program = os.path.abspath(sys.argv[1]), sys.argv[2:]
    uid, gid = os.getuid(), os.getgid()
    check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
    # The same ids inside: files keep their owner, and the capabilities that allow the mounts
    # below last until the exec.
    for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)), ("gid_map", "%d %d 1" % (gid, gid))):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)
    mount(None, "/", MS_REC | MS_PRIVATE)
    os.makedirs(folder, exist_ok=True)
    for entry in os.scandir("/dev"):
        target = os.path.join(folder, entry.name)
        if os.path.lexists(target):
            continue
        if entry.is_symlink():
            os.symlink(os.readlink(entry.path), target)
        elif entry.is_dir():
            os.mkdir(target)
            mount(entry.path, target, MS_BIND | MS_REC)
        else:
            open(target, "w").close()
            mount(entry.path, target, MS_BIND)
    mount(folder, "/dev", MS_BIND | MS_REC)
    os.execvp(program[0], program)


if __name__ == "__main__":
    main()
