#!/usr/bin/env bash
# Makes the Debian package as the callers' guide says (the preset "package") twice:
# from this tree, then from a clone of it in another folder, later and under
# another umask; the two must be the same file. Of the project, each build
# makes only what the package holds. Then has lintian check the package,
# looks inside it, and builds and runs an outside caller against the unpacked
# files with pkg-config: once on the kernel as it is, once under each of the
# package's two ways of emulating call 377.
#
#   check_deb.sh SOURCE_DIR CALLER_C
set -euo pipefail
source=$1
caller=$2
: "${CMAKE:=cmake}" "${CPACK:=cpack}" "${CC:=cc}" "${PKG_CONFIG:=pkg-config}" "${LINTIAN:=lintian}" "${READELF:=readelf}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cpack builds the whole project before it installs, unless told the install
# depends on nothing: it is left to build the three targets the package holds.
make_package() {  # make_package SOURCE BUILD: prints the package's path
  "$CMAKE" -S "$1" --preset package -B "$2" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  "$CMAKE" --build "$2" --target schedinfo schedinfo_object schedinfo_emulator schedinfo_emulate >/dev/null
  "$CPACK" --config "$2/CPackConfig.cmake" -B "$2/out" >/dev/null
  local made
  made=$(echo "$2"/out/*.deb)
  [ -f "$made" ] || { echo "no package made from $1" >&2; exit 1; }
  echo "$made"
}

# The clone: the files as they are in this tree, committed or not, and the
# history, shared with this tree's, which gives both builds their time.
clone=$work/elsewhere/clone
mkdir -p "$clone"
tar -C "$source" --exclude=./build --exclude-vcs -cf - . | tar -C "$clone" -xf -
if commit_time=$(git -C "$source" log -1 --format=%ct 2>/dev/null); then
  unset SOURCE_DATE_EPOCH
  git clone --quiet --shared --no-checkout "$source" "$work/history"
  mv "$work/history/.git" "$clone/.git"
else
  # A tree without its history (unpacked from a tarball): the time is given.
  export SOURCE_DATE_EPOCH=1700000000
  commit_time=$SOURCE_DATE_EPOCH
fi

package=$(make_package "$source" "$work/here")
again=$(umask 0002 && make_package "$clone" "$work/elsewhere/build")
sha256sum "$package" "$again"
if ! cmp -s "$package" "$again"; then
  echo "two builds in two folders made two different packages"
  exit 1
fi
# Every member's time is the commit's, not the time of either build.
times=$(dpkg-deb --fsys-tarfile "$package" | TZ=UTC tar -tv --full-time | awk '{print $4 " " $5}' | sort -u)
expected=$(TZ=UTC date -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')
[ "$times" = "$expected" ] || { echo "times in the package: $times; expected $expected alone"; exit 1; }

dpkg-deb --field "$package" Package Depends Section
status=0
report=$("$LINTIAN" --allow-root --fail-on error,warning "$package" 2>&1) || status=$?
echo "$report"
if [ "$status" -ne 0 ] || grep -q '^[EW]:' <<<"$report"; then
  echo "lintian reports errors or warnings, or failed (status $status)"
  exit 1
fi
dpkg-deb --field "$package" Depends | grep -q '^libc6 (>= ' || { echo "no computed dependency on libc6"; exit 1; }
# No maintainer scripts and no triggers: the libraries give ldconfig nothing
# to do.
control=$(dpkg-deb --ctrl-tarfile "$package" | tar -t | sort | tr '\n' ' ')
[ "$control" = "./control ./md5sums " ] || { echo "control archive holds: $control"; exit 1; }

dpkg-deb -x "$package" "$work/root"
usr=$work/root/usr
libdir=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for file in "$libdir/libschedinfo.so" "$libdir/schedinfo_obj.o" "$libdir/libschedinfo_emulator.so" \
            bin/schedinfo-emulate include/procsched.h "$libdir/pkgconfig/schedinfo.pc" \
            "$libdir/cmake/schedinfo/schedinfoConfig.cmake" share/man/man3/procsched.3.gz \
            share/man/man1/schedinfo-emulate.1.gz share/doc/libschedinfo-dev/copyright \
            share/doc/libschedinfo-dev/examples/procsched_demo.c; do
  [ -f "$usr/$file" ] || { echo "missing from the package: $file"; exit 1; }
done
for file in "$libdir/libschedinfo.so" "$libdir/schedinfo_obj.o" "$libdir/libschedinfo_emulator.so" \
            bin/schedinfo-emulate; do
  if "$READELF" --sections --wide "$usr/$file" | grep -q '\.debug_'; then
    echo "shipped with debug information: $file"
    exit 1
  fi
done

# Installed, pkg-config names no folder of its own: they are the system's.
export PKG_CONFIG_PATH=$usr/$libdir/pkgconfig
flags=$("$PKG_CONFIG" --cflags --libs schedinfo)
[ "$(echo $flags)" = "-lschedinfo" ] || { echo "pkg-config --cflags --libs: '$flags'"; exit 1; }
emulator=$("$PKG_CONFIG" --variable=emulator schedinfo)
[ "$emulator" = "/usr/$libdir/libschedinfo_emulator.so" ] || { echo "pkg-config's emulator: '$emulator'"; exit 1; }
emulate=$("$PKG_CONFIG" --variable=emulate schedinfo)
[ "$emulate" = "/usr/bin/schedinfo-emulate" ] || { echo "pkg-config's emulate: '$emulate'"; exit 1; }

# shellcheck disable=SC2086
"$CC" -std=c11 -Wall -Werror -o "$work/caller" "$caller" -I"$usr/include" -L"$usr/$libdir" $flags
out=$(LD_LIBRARY_PATH="$usr/$libdir" "$work/caller")
[ "$out" = "status=-1 errno=ENOSYS" ] || { echo "caller on this kernel: got '$out'"; exit 1; }
out=$(LD_LIBRARY_PATH="$usr/$libdir" LD_PRELOAD="$work/root$emulator" SCHEDINFO_EMULATE_REPLY="1 2 3 4 5" "$work/caller")
[ "$out" = "status=0 words=1 2 3 4 5" ] || { echo "caller under the packaged emulator: got '$out'"; exit 1; }
out=$(LD_LIBRARY_PATH="$usr/$libdir" "$work/root$emulate" --errno EPERM "$work/caller")
[ "$out" = "status=-1 errno=EPERM" ] || { echo "caller under the packaged launcher: got '$out'"; exit 1; }
echo "package made twice, the same; lintian without errors or warnings; outside caller built against it and run"
