#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks every deliverable is at its
# place, and builds outside callers of procsched against it: with
# find_package(schedinfo), with pkg-config, and with the object linked in.
# On a kernel without call 377 each caller must see -1 and ENOSYS.
set -euo pipefail
build=$1
here=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/adder bin/fold_sum bin/mutex_total bin/spin_total bin/record_print \
            lib/libschedinfo.so lib/schedinfo_obj.o include/procsched.h lib/libschedinfo_emulator.so \
            lib/pkgconfig/schedinfo.pc lib/cmake/schedinfo/schedinfoConfig.cmake share/man/man3/procsched.3; do
  [ -f "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
for program in adder fold_sum mutex_total spin_total record_print; do
  [ -x "$prefix/bin/$program" ] || { echo "not executable: bin/$program"; exit 1; }
done

expect_enosys() {
  local what=$1 out
  shift
  out=$("$@")
  if [ "$out" != "status=-1 errno=ENOSYS" ]; then
    echo "$what: got '$out'"
    exit 1
  fi
}

# CMake package, C++ caller.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="${CXX:-c++}" >/dev/null
cmake --build "$work/consumer" >/dev/null
expect_enosys "find_package caller" "$work/consumer/caller"

# pkg-config, C caller.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
"${CC:-cc}" -std=c11 -Wall -Werror -o "$work/caller_pc" "$here/consumer/caller.c" $("${PKG_CONFIG:-pkg-config}" --cflags --libs schedinfo)
expect_enosys "pkg-config caller" env LD_LIBRARY_PATH="$prefix/lib" "$work/caller_pc"
# The same caller under the installed emulator.
out=$(LD_LIBRARY_PATH="$prefix/lib" LD_PRELOAD="$prefix/lib/libschedinfo_emulator.so" \
      SCHEDINFO_EMULATE_ERRNO=EPERM "$work/caller_pc")
[ "$out" = "status=-1 errno=EPERM" ] || { echo "pkg-config caller under the emulator: got '$out'"; exit 1; }

# The object linked straight into a program that is not position-independent.
"${CC:-cc}" -std=c11 -Wall -Werror -no-pie -o "$work/caller_obj" -I"$prefix/include" \
  "$here/consumer/caller.c" "$prefix/lib/schedinfo_obj.o"
expect_enosys "object caller" "$work/caller_obj"
echo "installed tree: all deliverables in place, three outside callers built and run"
