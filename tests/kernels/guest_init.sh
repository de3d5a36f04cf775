#!/bin/busybox sh
# The guest's first process: mounts what the tests need, sets Yama's
# ptrace_scope, runs the test driver as root and as a user of its own, and
# reports each run on the serial console, where the host reads it. Written
# into the guest by boot_kernel.py, with the settings below filled in.
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
$bb mkdir -p /dev/pts /dev/shm
$bb mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
$bb chmod 1777 /tmp
$bb mount -t tmpfs -o mode=1777 tmpfs /dev/shm
$bb hostname guest
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/busybox HOME=/root TMPDIR=/tmp LANG=C.UTF-8
. /run.conf
say() { echo "@@ $*"; }
say "kernel $(uname -r)"
# Each run: NAME SCOPE UID FILTER, one a line; a scope may only be raised,
# so the runs come in its order.
echo "$RUNS" | while read -r name scope uid filter; do
    [ -n "$name" ] || continue
    echo "$scope" >/proc/sys/kernel/yama/ptrace_scope
    say "run $name began (ptrace_scope $(cat /proc/sys/kernel/yama/ptrace_scope))"
    if [ "$uid" = 0 ]; then
        TEST_TREE=$TEST_TREE "$DRIVER" --gtest_color=no --gtest_filter="$filter" </dev/null 2>&1
    else
        /usr/bin/setpriv --reuid="$uid" --regid="$uid" --clear-groups /usr/bin/env HOME=/tmp TEST_TREE="$TEST_TREE" \
            "$DRIVER" --gtest_color=no --gtest_filter="$filter" </dev/null 2>&1
    fi
    say "run $name ended $?"
done
$bb poweroff -f
