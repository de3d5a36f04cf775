#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks every deliverable is at its
# place (the README's table), and builds outside callers of procsched against
# it: a CMake project with find_package(schedinfo), whose CTest tests run its
# callers under the emulator; a caller built with pkg-config; and the object
# linked into a position-independent program and into one that is not. On a
# kernel without call 377 each caller run without the emulator must see -1
# and ENOSYS.
set -euo pipefail
build=$1
here=$2
: "${CMAKE:=cmake}" "${CTEST:=ctest}" "${CC:=cc}" "${CXX:=c++}" "${PKG_CONFIG:=pkg-config}" "${READELF:=readelf}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$CMAKE" --install "$build" --prefix "$prefix" >/dev/null

for file in bin/adder bin/fold_sum bin/mutex_total bin/spin_total bin/record_print bin/schedinfo-emulate \
            lib/libschedinfo.so lib/schedinfo_obj.o include/procsched.h lib/libschedinfo_emulator.so \
            lib/pkgconfig/schedinfo.pc lib/cmake/schedinfo/schedinfoConfig.cmake share/man/man3/procsched.3 \
            share/man/man1/schedinfo-emulate.1 share/doc/libschedinfo-dev/examples/procsched_demo.c; do
  [ -f "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
for program in adder fold_sum mutex_total spin_total record_print schedinfo-emulate; do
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

# CMake package: schedinfo::schedinfo, schedinfo::object, schedinfo::emulate,
# schedinfo::emulator.
"$CMAKE" -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
         -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
"$CMAKE" --build "$work/consumer" >/dev/null
expect_enosys "find_package caller" "$work/consumer/caller"
expect_enosys "find_package caller with the object" "$work/consumer/caller_object"
"$CTEST" --test-dir "$work/consumer" --output-on-failure >/dev/null || {
  echo "the outside project's tests under the emulator failed:"
  cat "$work/consumer/Testing/Temporary/LastTest.log"
  exit 1
}

# pkg-config, C caller: the file names the prefix installed into.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
for variable in prefix:"$prefix" emulator:"$prefix/lib/libschedinfo_emulator.so" \
                emulate:"$prefix/bin/schedinfo-emulate" object:"$prefix/lib/schedinfo_obj.o"; do
  value=$("$PKG_CONFIG" --variable="${variable%%:*}" schedinfo)
  [ "$value" = "${variable#*:}" ] || { echo "pkg-config's ${variable%%:*}: '$value'"; exit 1; }
done
# shellcheck disable=SC2046
"$CC" -std=c11 -Wall -Werror -o "$work/caller_pc" "$here/consumer/caller.c" $("$PKG_CONFIG" --cflags --libs schedinfo)
expect_enosys "pkg-config caller" env LD_LIBRARY_PATH="$prefix/lib" "$work/caller_pc"
# The same caller under the emulator that pkg-config names.
out=$(LD_LIBRARY_PATH="$prefix/lib" LD_PRELOAD="$("$PKG_CONFIG" --variable=emulator schedinfo)" \
      SCHEDINFO_EMULATE_ERRNO=EPERM "$work/caller_pc")
[ "$out" = "status=-1 errno=EPERM" ] || { echo "pkg-config caller under the emulator: got '$out'"; exit 1; }
# And under the launcher that pkg-config names, the object linked statically.
"$CC" -std=c11 -Wall -Werror -static -o "$work/caller_static" -I"$prefix/include" \
  "$here/consumer/caller.c" "$prefix/lib/schedinfo_obj.o"
out=$("$("$PKG_CONFIG" --variable=emulate schedinfo)" --reply "1 2 3 4 5" "$work/caller_static")
[ "$out" = "status=0 words=1 2 3 4 5" ] || { echo "static caller under the launcher: got '$out'"; exit 1; }

# The object linked straight into a position-independent program and into
# one that is not: its one relocation, the call to syscall through the PLT,
# suits both.
for kind in "-fPIE -pie:DYN" "-no-pie:EXEC"; do
  flags=${kind%%:*}
  # shellcheck disable=SC2086
  "$CC" -std=c11 -Wall -Werror $flags -o "$work/caller_obj" -I"$prefix/include" \
    "$here/consumer/caller.c" "$prefix/lib/schedinfo_obj.o"
  "$READELF" --file-header "$work/caller_obj" | grep -q "Type: *${kind#*:} " ||
    { echo "object caller built with $flags is not of type ${kind#*:}"; exit 1; }
  expect_enosys "object caller ($flags)" "$work/caller_obj"
done
echo "installed tree: all deliverables in place; outside callers built with CMake, pkg-config and the object, and run"
