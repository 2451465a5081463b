#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Builds the Debian packages (preset "deb", cpack -G DEB) into build/deb/packages/ and checks them:
#   1. their contents (dpkg-deb -c): what each must hold, and nothing else;
#   2. their control fields: Multi-Arch: same on the libraries and the -dev packages, no package
#      named twice in a Depends, the packages of this build depended on at its exact version, the
#      Core library's -dev free of Qt SerialPort and of the serial-line library, and the same
#      dependencies when an older copy of the library is installed on the build machine;
#   3. lintian: no errors and no warnings;
#   4. the consumer project in tests/consumer/, built with find_package and with pkg-config against
#      the packages unpacked into a scratch root (dpkg -x), runs; so does the packaged rylutils. It is
#      built twice: with the Core library's packages alone (COMPONENTS Core; Serial then fails
#      clearly), and with all of them (COMPONENTS Core Serial);
#   5. in CI (as root): installed with dpkg, Wireshark lists rylutils-extcap's interfaces and decodes
#      a recording without -X, with no HOME set up; then the packages are removed.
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
# The date in changelog.Debian.gz is the last commit's, so that the files shared between the
# architectures of a Multi-Arch: same package are the same whenever they are built.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi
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
# The serial-line library's packages, when the build has that library.
serial=librylutilsserial$soversion
serial_dev=librylutilsserial-dev
serial_packages=()
serial_dev_packages=()
if ls "$packages/$serial"_*.deb >/dev/null 2>&1; then
    serial_packages=("$serial")
    serial_dev_packages=("$serial_dev")
fi
# The Python module's package, when the build has the module.
python_package=python3-rylutils
python_packages=()
if ls "$packages/$python_package"_*.deb >/dev/null 2>&1; then
    python_packages=("$python_package")
fi
all_packages=("$lib" "${serial_packages[@]}" "$dev" "${serial_dev_packages[@]}" "$tool" "${python_packages[@]}")
for package in "${all_packages[@]}"; do
    [ -f "$(deb "$package")" ] || { echo "build_debs: no package $package in $packages" >&2; exit 1; }
done

# --- Contents ------------------------------------------------------------------------------------
# The files (no directories) of a package, one path a line without the leading "./".
files() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./||' | grep -v -e '/$' -e '^$' | sort; }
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
for package in "${serial_packages[@]}"; do
    {
        echo "$libdir/libRylUtilsSerial.so.$soversion"
        echo "$libdir/libRylUtilsSerial.so.$version"
        docs "$package"
    } | check_exact "$package"
done
{
    echo "usr/bin/rylutils"
    echo "usr/share/man/man1/rylutils.1.gz"
    echo "usr/share/bash-completion/completions/rylutils"
    echo "usr/share/rylutils/wireshark/rylutils.lua"
    echo "$libdir/wireshark/extcap/rylutils-extcap"
    echo "$libdir/wireshark/plugins/rylutils.lua"
    docs "$tool"
} | check_exact "$tool"
for package in "${python_packages[@]}"; do
    site=usr/lib/python3/dist-packages
    suffix=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    {
        for file in __init__.py _rylutils.pyi py.typed pycan.py "_rylutils$suffix"; do
            echo "$site/rylutils/$file"
        done
        for file in METADATA entry_points.txt top_level.txt; do
            echo "$site/rylutils-$version.dist-info/$file"
        done
        docs "$package"
    } | check_exact "$package"
done

# A development package: the files it requires, plus the public headers of its library under
# usr/include/INCLUDE/; every header must be one of the library's sources or generated headers, and
# none of its private ones (*_p.h). Anything else, the other library's files included, fails.
#   check_dev PACKAGE INCLUDE GENERATED_HEADER... -- REQUIRED_FILE...
check_dev() {
    local package=$1 include=$2 generated=() required=() file package_files
    shift 2
    while [ "$1" != -- ]; do generated+=("$include/$1"); shift; done
    shift
    required=("$@" "${generated[@]/#/usr/include/}")
    package_files=$(files "$package")
    for file in "${required[@]}"; do
        grep -qxF "$file" <<<"$package_files" || fail "$package lacks $file"
    done
    while read -r file; do
        case "$file" in
            usr/include/"$include"/*_p.h) fail "$package holds the private header $file" ;;
            usr/include/"$include"/*.h)
                printf '%s\n' "${required[@]}" | grep -qxF "$file" ||
                    [ -f "Common/RylUtils/${file#usr/include/}" ] || fail "$package holds $file, which is no header of its library" ;;
            *) printf '%s\n' "${required[@]}" | grep -qxF "$file" || fail "$package holds the unexpected file $file" ;;
        esac
    done <<<"$package_files"
}
check_dev "$dev" RylUtilsCore rylutilscore_export.h rylutilscore_version.h -- \
    "$libdir/libRylUtilsCore.so" \
    "$libdir/pkgconfig/RylUtilsCore.pc" \
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreConfig.cmake" \
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreConfigVersion.cmake" \
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreTargets.cmake" \
    "$libdir/cmake/RylUtilsCore/RylUtilsCoreTargets-release.cmake" \
    "usr/share/doc/$dev/changelog.Debian.gz" "usr/share/doc/$dev/copyright"
for package in "${serial_dev_packages[@]}"; do
    check_dev "$package" RylUtilsSerial rylutilsserial_export.h -- \
        "$libdir/libRylUtilsSerial.so" \
        "$libdir/pkgconfig/RylUtilsSerial.pc" \
        "$libdir/cmake/RylUtilsCore/RylUtilsSerialTargets.cmake" \
        "$libdir/cmake/RylUtilsCore/RylUtilsSerialTargets-release.cmake" \
        "usr/share/doc/$package/changelog.Debian.gz" "usr/share/doc/$package/copyright"
done

# No RPATH in a package installed into the system library directory.
root=$PWD/$build/root
rm -rf "$root"
mkdir -p "$root"
for package in "${all_packages[@]}"; do
    dpkg -x "$(deb "$package")" "$root"
done
for program in usr/bin/rylutils "$libdir/wireshark/extcap/rylutils-extcap"; do
    if readelf -d "$root/$program" | grep -qE 'RPATH|RUNPATH'; then
        fail "the packaged $program has an RPATH"
    fi
done
for package in "${python_packages[@]}"; do
    if readelf -d "$root"/usr/lib/python3/dist-packages/rylutils/_rylutils*.so | grep -qE 'RPATH|RUNPATH'; then
        fail "the packaged Python module has an RPATH"
    fi
done
echo "build_debs: contents as expected"

# --- Control fields ------------------------------------------------------------------------------
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
# The package names of a Depends field, one a line.
depends_names() { tr ',' '\n' | sed -E 's/^ *([^ (|]+).*/\1/' | grep -v '^$'; }
for package in "$lib" "${serial_packages[@]}" "$dev" "${serial_dev_packages[@]}"; do
    [ "$(field "$package" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
done
for package in "${all_packages[@]}"; do
    # python3 is named twice on purpose by the Python module: a version range (>= 3.11~, << 3.12).
    twice=$(field "$package" Depends | depends_names | sort | uniq -d | grep -vx python3 || true)
    [ -z "$twice" ] || fail "$package depends more than once on: $twice ($(field "$package" Depends))"
    # The packages of this build, at exactly its version.
    others=$(field "$package" Depends | tr ',' '\n' | sed 's/^ *//' | grep '^librylutils' |
        grep -vE "^[a-z0-9-]+ \(= $(field "$lib" Version | sed 's/\./\\./g')\)$" || true)
    [ -z "$others" ] || fail "$package depends on its build's packages at another version: $others"
done
field "$tool" Depends | depends_names | grep -qxF "$lib" || fail "$tool does not depend on $lib"
field "$dev" Depends | depends_names | grep -qxF "$lib" || fail "$dev does not depend on $lib"
# Core's -dev is for applications that want Core alone: no Qt SerialPort, no serial-line library.
for name in qt6-serialport-dev "$serial" "$serial_dev"; do
    if field "$dev" Depends | depends_names | grep -qxF "$name"; then
        fail "$dev depends on $name ($(field "$dev" Depends))"
    fi
done
for package in "${serial_dev_packages[@]}"; do
    for name in "$serial" "$dev" qt6-serialport-dev; do
        field "$package" Depends | depends_names | grep -qxF "$name" ||
            fail "$package does not depend on $name ($(field "$package" Depends))"
    done
done
# The library packages refresh the linker cache by a trigger, with no maintainer scripts.
for package in "$lib" "${serial_packages[@]}"; do
    scripts=$(dpkg-deb --ctrl-tarfile "$(deb "$package")" | tar -t | grep -E 'post|pre' || true)
    [ -z "$scripts" ] || fail "$package has maintainer scripts: $scripts"
done

# The dependencies must not depend on what the build machine has installed. Package again with an
# older copy of the library "installed" (a scratch dpkg database that says librylutilscore1 0.9-1
# owns it, and the linker path that finds it): the Depends fields stay the same.
decoy=$PWD/$build/decoy
rm -rf "$decoy"
mkdir -p "$decoy/lib" "$decoy/admin/info" "$decoy/admin/updates" "$decoy/admin/triggers"
cp "$root/$libdir/libRylUtilsCore.so.$version" "$decoy/lib/libRylUtilsCore.so.$soversion"
dpkg_admin=${DPKG_ADMINDIR:-/var/lib/dpkg}
cp "$dpkg_admin/status" "$decoy/admin/status"
[ ! -f "$dpkg_admin/arch" ] || cp "$dpkg_admin/arch" "$decoy/admin/arch"
ln -s "$dpkg_admin"/info/* "$decoy/admin/info/"
printf '\n' >>"$decoy/admin/status"
printf '%s\n' "Package: $lib" "Status: install ok installed" "Priority: optional" "Section: libs" \
    "Maintainer: nobody <nobody@invalid>" "Architecture: $(dpkg --print-architecture)" "Version: 0.9-1" \
    "Description: an older copy" >>"$decoy/admin/status"
echo "$decoy/lib/libRylUtilsCore.so.$soversion" >"$decoy/admin/info/$lib.list"
echo "libRylUtilsCore $soversion $lib (>= 0.9-1)" >"$decoy/admin/info/$lib.shlibs"
DPKG_ADMINDIR=$decoy/admin dpkg-query --search "$decoy/lib/libRylUtilsCore.so.$soversion" >/dev/null ||
    fail "the scratch dpkg database does not own the older copy"
LD_LIBRARY_PATH=$decoy/lib DPKG_ADMINDIR=$decoy/admin \
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$decoy/packages" >/dev/null
for package in "${all_packages[@]}"; do
    decoy_depends=$(dpkg-deb --field "$decoy/packages/$package"_*.deb Depends)
    [ "$decoy_depends" = "$(field "$package" Depends)" ] ||
        fail "$package depends on '$decoy_depends' when an older copy is installed, on '$(field "$package" Depends)' otherwise"
done
echo "build_debs: control fields as expected"

# --- lintian -------------------------------------------------------------------------------------
# Suppressed, and why:
#   initial-upload-closes-no-bugs  the packages are built locally, not uploaded to the Debian archive,
#                                  so there is no ITP bug for the changelog to close
lintian_debs=()
for package in "${all_packages[@]}"; do
    lintian_debs+=("$(deb "$package")")
done
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "${lintian_debs[@]}" ||
    fail "lintian reported errors or warnings"

# --- The consumer against the unpacked packages --------------------------------------------------
export LD_LIBRARY_PATH=$root/$libdir
"$root/usr/bin/rylutils" --version | grep -qF "$version" || fail "the packaged rylutils --version does not print $version"
# The packaged module imports in Debian's python3, and python-can finds its interface.
for package in "${python_packages[@]}"; do
    PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c "
import rylutils
assert rylutils.__version__ == '$version', rylutils.__version__
assert rylutils.decode_sfm(rylutils.encode_sfm(1, b'x')) == (1, b'x', False)
from can.interfaces import BACKENDS
assert BACKENDS['rylutils'] == ('rylutils.pycan', 'RylUtilsBus'), BACKENDS.get('rylutils')
" || fail "the packaged Python module does not import, or python-can does not find its interface"
done
bash tests/completion/completion_test.sh "$root/usr/share/bash-completion/completions/rylutils" "$root/usr/bin/rylutils" ||
    fail "the packaged bash completion does not complete the packaged rylutils"

consumer=$PWD/$build/consumer
rm -rf "$consumer"

# With the Core library's packages alone (its runtime and -dev: what an application of Qt Core only
# installs), COMPONENTS Core builds and runs, and COMPONENTS Core Serial fails with its reason.
core_root=$PWD/$build/core-root
rm -rf "$core_root"
mkdir -p "$core_root"
for package in "$lib" "$dev"; do
    dpkg -x "$(deb "$package")" "$core_root"
done
cmake -S tests/consumer -B "$consumer/core_only" -G Ninja -DCMAKE_PREFIX_PATH="$core_root/usr" >/dev/null
grep -qxF "RylUtilsCore_DIR:PATH=$core_root/$libdir/cmake/RylUtilsCore" "$consumer/core_only/CMakeCache.txt" ||
    fail "find_package took RylUtilsCore from outside the unpacked Core packages"
cmake --build "$consumer/core_only" --parallel "$jobs" >/dev/null
LD_LIBRARY_PATH=$core_root/$libdir "$consumer/core_only/consumer" ||
    fail "the consumer built against the Core library's packages alone failed"
if [ ${#serial_packages[@]} -ne 0 ]; then
    status=0
    output=$(cmake -S tests/consumer -B "$consumer/core_only_serial" -G Ninja -DCMAKE_PREFIX_PATH="$core_root/usr" \
        -DRYLUTILS_CONSUMER_COMPONENTS=Core,Serial -DRYLUTILS_CONSUMER_SERIAL=ON 2>&1) || status=$?
    if [ "$status" -eq 0 ] || ! grep -qF "$serial_dev" <<<"$output"; then
        fail "find_package(RylUtilsCore COMPONENTS Core Serial) without $serial_dev did not fail naming it:"
        awk '{ print "    " $0 }' <<<"$output" >&2
    fi
fi

# With all packages: the serial-line library's component too.
consumer_serial=()
[ ${#serial_packages[@]} -eq 0 ] || consumer_serial=("-DRYLUTILS_CONSUMER_COMPONENTS=Core,Serial" -DRYLUTILS_CONSUMER_SERIAL=ON)
cmake -S tests/consumer -B "$consumer/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" "${consumer_serial[@]}"
grep -qxF "RylUtilsCore_DIR:PATH=$root/$libdir/cmake/RylUtilsCore" "$consumer/find_package/CMakeCache.txt" ||
    fail "find_package took RylUtilsCore from outside the unpacked packages"
cmake --build "$consumer/find_package" --parallel "$jobs"
"$consumer/find_package/consumer" || fail "the consumer built with find_package failed"
if [ ${#serial_packages[@]} -ne 0 ]; then
    "$consumer/find_package/serial_consumer" || fail "the serial consumer built with find_package failed"
fi

# Under /usr the .pc file names /usr/include and /usr/lib/<multiarch> as they are, which pkg-config
# knows as system directories and leaves out: no -I or -L of the package remains, and no path with
# "." or ".." in it. The consumer is then built as against a system root: with the root's
# directories in front.
pc() { PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config "$@"; }
pc_modules=(RylUtilsCore)
[ ${#serial_packages[@]} -eq 0 ] || pc_modules+=(RylUtilsSerial)
for module in "${pc_modules[@]}"; do
    for flag in $(pc --cflags --libs "$module"); do
        case "$flag" in
            -I*/./* | -I*/../* | -I*/. | -I*/.. | -L*/./* | -L*/../* | -L*/. | -L*/..)
                fail "pkg-config gives the non-canonical path $flag for $module" ;;
            -I/usr/include | -L/"$libdir" | -I"$root"* | -L"$root"*)
                fail "pkg-config gives $flag for $module, a system directory or the unpacked root's" ;;
        esac
    done
    if [ "$(pc --variable=includedir "$module")" != /usr/include ] || [ "$(pc --variable=libdir "$module")" != "/$libdir" ]; then
        fail "$module.pc's includedir and libdir are $(pc --variable=includedir "$module") and $(pc --variable=libdir "$module")"
    fi
done
pc_flags=$(pc --cflags --libs RylUtilsCore)
# shellcheck disable=SC2086 # the flags are separate words
c++ -std=c++17 tests/consumer/main.cpp -o "$consumer/consumer-pc" -I"$root/usr/include" -L"$root/$libdir" $pc_flags
"$consumer/consumer-pc" || fail "the consumer built with pkg-config failed"

# Both consumers load the library from the root.
for program in "$consumer/find_package/consumer" "$consumer/consumer-pc"; do
    # grep reads all of ldd's output: with -q, ldd could die of SIGPIPE and fail the pipeline.
    ldd "$program" | grep -F "$root/$libdir/libRylUtilsCore.so.$soversion" >/dev/null ||
        fail "${program#"$PWD"/} does not load the unpacked libRylUtilsCore.so.$soversion"
done

# --- Installed ------------------------------------------------------------------------------------
# In CI, as root on a machine of its own: the packages installed with dpkg, Wireshark finds the extcap
# and the dissector in its global folders by itself, with no HOME of any kind; then they are removed.
# Elsewhere this step is left out: it changes the machine's Wireshark for every user.
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && command -v tshark >/dev/null; then
    installed=("$lib" "${serial_packages[@]}" "$tool")
    remove_installed() { dpkg -r "${installed[@]}" >/dev/null || fail "the installed packages cannot be removed"; }
    debs=()
    for package in "${installed[@]}"; do debs+=("$(deb "$package")"); done
    if dpkg -i "${debs[@]}" >/dev/null; then
        interfaces=$(env -i PATH=/usr/bin:/bin tshark -D 2>/dev/null) || true
        for name in rylutils-serial rylutils-tcp rylutils-tap; do
            grep -qF ". $name (" <<<"$interfaces" || fail "tshark -D of the installed package does not list $name"
        done
        env -i PATH=/usr/bin:/bin tshark -i rylutils-serial -L 2>/dev/null | grep -qF WIRESHARK_UPPER_PDU ||
            fail "tshark -i rylutils-serial -L of the installed package does not give link type 252"
        sample=$PWD/$build/installed-sample.pcapng
        rylutils simulate --count 10 --rate 200 --record "$sample" >/dev/null 2>&1 || true
        kinds=$(env -i PATH=/usr/bin:/bin tshark -r "$sample" -T fields -e rylutils.kind 2>/dev/null | sort -u) || true
        grep -qx telegram <<<"$kinds" || fail "tshark without -X does not decode a recording with the installed dissector"
        remove_installed
    else
        fail "the packages cannot be installed with dpkg -i"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "build_debs: $failures check(s) failed" >&2
    exit 1
fi
echo "build_debs: the packages in $build/packages/ pass: $(basename -a "$packages"/*.deb | tr '\n' ' ')"
