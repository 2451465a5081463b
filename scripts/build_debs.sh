#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Builds the Debian packages (preset "deb", cpack -G DEB) into build/deb/packages/ and checks them:
#   1. their contents (dpkg-deb -c): what each must hold, and nothing else;
#   2. lintian: no errors;
#   3. the consumer project in tests/consumer/, built with find_package and with pkg-config against
#      the packages unpacked into a scratch root (dpkg -x), runs; so does the packaged rylutils.
#
#   bash scripts/build_debs.sh
#
# Needs cmake, ninja-build, g++, qt6-base-dev, pkg-config, dpkg-dev, file and lintian. The compiler
# flags are Debian's (dpkg-buildflags, all hardening on). JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8
jobs=${JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}

build=build/deb
packages=$PWD/$build/packages
failures=0
fail() {
    echo "build_debs: $*" >&2
    failures=$((failures + 1))
}

# --- Build ---------------------------------------------------------------------------------------
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset deb -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
cmake --build --preset deb --parallel "$jobs"
rm -rf "$packages"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$packages"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
soversion=${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
lib=librylutilscore$soversion
dev=librylutilscore-dev
tool=rylutils
deb() { ls "$packages/$1"_*.deb; }
for package in "$lib" "$dev" "$tool"; do
    [ -f "$(deb "$package")" ] || { echo "build_debs: no package $package in $packages" >&2; exit 1; }
done

# --- Contents ------------------------------------------------------------------------------------
# The files (no directories) of a package, one path a line without the leading "./".
files() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort; }
docs() { printf '%s\n' "usr/share/doc/$1/changelog.Debian.gz" "usr/share/doc/$1/copyright"; }

# Exactly these files.
check_exact() {
    local package=$1 expected
    expected=$(sort)
    if [ "$(files "$package")" != "$expected" ]; then
        fail "$package holds other files than expected:"
        diff <(echo "$expected") <(files "$package") | sed 's/^/    /' >&2 || true
    fi
}
{
    echo "$libdir/libRylUtilsCore.so.$soversion"
    echo "$libdir/libRylUtilsCore.so.$version"
    docs "$lib"
} | check_exact "$lib"
{
    echo "usr/bin/rylutils"
    echo "usr/share/man/man1/rylutils.1.gz"
    echo "usr/share/rylutils/wireshark/rylutils.lua"
    docs "$tool"
} | check_exact "$tool"

# The development package: these files, plus the public headers; every header must be one of the
# library's sources or generated headers, and none of its private ones (*_p.h).
dev_required=(
    "$libdir/libRylUtilsCore.so"
    "$libdir/pkgconfig/RylUtilsCore.pc"
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreConfig.cmake"
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreConfigVersion.cmake"
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreTargets.cmake"
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreTargets-release.cmake"
    usr/include/RylUtilsCore/rylutilscore_export.h
    usr/include/RylUtilsCore/rylutilscore_version.h
    "usr/share/doc/$dev/changelog.Debian.gz"
    "usr/share/doc/$dev/copyright"
)
dev_files=$(files "$dev")
for file in "${dev_required[@]}"; do
    grep -qxF "$file" <<<"$dev_files" || fail "$dev lacks $file"
done
while read -r file; do
    case "$file" in
        usr/include/RylUtilsCore/rylutilscore_export.h | usr/include/RylUtilsCore/rylutilscore_version.h) ;;
        usr/include/RylUtilsCore/*_p.h) fail "$dev holds the private header $file" ;;
        usr/include/RylUtilsCore/*.h)
            [ -f "Common/RylUtils/RylUtilsCore/${file##*/}" ] || fail "$dev holds $file, which is no library header" ;;
        *) printf '%s\n' "${dev_required[@]}" | grep -qxF "$file" || fail "$dev holds the unexpected file $file" ;;
    esac
done <<<"$dev_files"

# No RPATH in a package installed into the system library directory.
root=$PWD/$build/root
rm -rf "$root"
mkdir -p "$root"
for package in "$lib" "$dev" "$tool"; do
    dpkg -x "$(deb "$package")" "$root"
done
if readelf -d "$root/usr/bin/rylutils" | grep -qE 'RPATH|RUNPATH'; then
    fail "the packaged rylutils has an RPATH"
fi
echo "build_debs: contents as expected"

# --- lintian -------------------------------------------------------------------------------------
# Suppressed, and why:
#   initial-upload-closes-no-bugs  the packages are built locally, not uploaded to the Debian archive,
#                                  so there is no ITP bug for the changelog to close
#   maintscript-calls-ldconfig     CPack always adds an ldconfig call to a library's postinst and
#                                  postrm; the package also activates the ldconfig trigger, which is
#                                  what Debian asks for
lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs,maintscript-calls-ldconfig \
    "$(deb "$lib")" "$(deb "$dev")" "$(deb "$tool")" || fail "lintian reported errors"

# --- The consumer against the unpacked packages --------------------------------------------------
export LD_LIBRARY_PATH=$root/$libdir
"$root/usr/bin/rylutils" --version | grep -qF "$version" || fail "the packaged rylutils --version does not print $version"

consumer=$PWD/$build/consumer
rm -rf "$consumer"
cmake -S tests/consumer -B "$consumer/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr"
grep -qxF "RylUtilsCore_DIR:PATH=$root/$libdir/cmake/RylUtilsCore" "$consumer/find_package/CMakeCache.txt" ||
    fail "find_package took RylUtilsCore from outside the unpacked packages"
cmake --build "$consumer/find_package" --parallel "$jobs"
"$consumer/find_package/consumer" || fail "the consumer built with find_package failed"

# The .pc file finds its prefix relative to itself, so it points into the root.
pc_flags=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --cflags --libs RylUtilsCore)
pc_include=$(sed -E 's/^-I([^ ]+).*/\1/' <<<"$pc_flags")
[ "$(realpath "$pc_include")" = "$root/usr/include" ] ||
    fail "pkg-config gives '$pc_flags': its first include directory is not the root's"
# shellcheck disable=SC2086 # the flags are separate words
c++ -std=c++17 tests/consumer/main.cpp -o "$consumer/consumer-pc" $pc_flags
"$consumer/consumer-pc" || fail "the consumer built with pkg-config failed"

# Both consumers load the library from the root.
for program in "$consumer/find_package/consumer" "$consumer/consumer-pc"; do
    ldd "$program" | grep -qF "$root/$libdir/libRylUtilsCore.so.$soversion" ||
        fail "${program#"$PWD"/} does not load the unpacked libRylUtilsCore.so.$soversion"
done

if [ "$failures" -ne 0 ]; then
    echo "build_debs: $failures check(s) failed" >&2
    exit 1
fi
echo "build_debs: the packages in $build/packages/ pass: $(basename -a "$packages"/*.deb | tr '\n' ' ')"
