#!/usr/bin/env bash
# Makes the Debian package from a build tree with CPack, has lintian check
# it, unpacks it, and builds and runs an outside caller against the unpacked
# files with pkg-config: once on the kernel as it is, once under the
# package's emulator.
set -euo pipefail
build=$1
caller=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
package=$(echo "$work"/out/*.deb)
[ -f "$package" ] || { echo "no package made"; exit 1; }

dpkg-deb --field "$package" Package Depends Section
report=$("${LINTIAN:-lintian}" --allow-root "$package" 2>&1) || true
echo "$report"
if grep -q '^E:' <<<"$report"; then
  echo "lintian reports errors"
  exit 1
fi
dpkg-deb --field "$package" Depends | grep -q '^libc6 (>= ' || { echo "no computed dependency on libc6"; exit 1; }

dpkg-deb -x "$package" "$work/root"
usr=$work/root/usr
for file in lib/libschedinfo.so lib/schedinfo_obj.o lib/libschedinfo_emulator.so include/procsched.h \
            lib/pkgconfig/schedinfo.pc lib/cmake/schedinfo/schedinfoConfig.cmake share/man/man3/procsched.3.gz \
            share/doc/libschedinfo-dev/copyright; do
  [ -f "$usr/$file" ] || { echo "missing from the package: $file"; exit 1; }
done

export PKG_CONFIG_PATH=$usr/lib/pkgconfig
# shellcheck disable=SC2046
"${CC:-cc}" -std=c11 -Wall -Werror -o "$work/caller" "$caller" $("${PKG_CONFIG:-pkg-config}" --cflags --libs schedinfo)
out=$(LD_LIBRARY_PATH="$usr/lib" "$work/caller")
[ "$out" = "status=-1 errno=ENOSYS" ] || { echo "caller on this kernel: got '$out'"; exit 1; }
out=$(LD_LIBRARY_PATH="$usr/lib" LD_PRELOAD="$usr/lib/libschedinfo_emulator.so" \
      SCHEDINFO_EMULATE_REPLY="1 2 3 4 5" "$work/caller")
[ "$out" = "status=0 words=1 2 3 4 5" ] || { echo "caller under the packaged emulator: got '$out'"; exit 1; }
echo "package made, lintian without errors, outside caller built against it and run"
