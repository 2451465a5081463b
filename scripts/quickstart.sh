#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Sets up a Debian 12 machine for RylUtilsCore, builds it and runs either the main job or the
# test suite:
#
#   bash scripts/quickstart.sh run    # install what is missing, build, run the rylutils tool on its sample,
#                                     # then on a simulated serial line for two seconds
#   bash scripts/quickstart.sh test   # install what is missing, build, run the whole test suite
#
# Missing Debian packages are installed with apt-get (through sudo when not run as root). The build
# uses the "dev" preset, or "ci" (warnings are errors) when CI=true. Extra arguments after "test" are
# passed to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8

mode=${1:-run}
shift || true

# What building the library and the tool needs.
packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-serialport-dev)
packages+=(libncurses-dev) # rylutils top
# What the whole test suite needs on top: a PostgreSQL server with Qt's driver, lrelease, and tshark with
# capinfos, editcap and mergecap, which read the recordings the library writes.
test_packages=(postgresql-15 libqt6sql6-psql qt6-l10n-tools tshark)
test_packages+=(tmux) # rylutils top's test runs it in a tmux pane
test_packages+=(python3) # the test that compares the man page and the README with each command's --help
# The Python module (pybind11, the headers of Debian's python3) and its tests: pytest, python-can's tools
# on its plugins, pyserial's port list as the shape of ours, can-utils' log2long on can.logger's logs.
test_packages+=(python3-pybind11 pybind11-dev python3-dev python3-pytest python3-can python3-serial can-utils)

case "$mode" in
    run) ;;
    test) packages+=("${test_packages[@]}") ;;
    *) echo "usage: $0 run|test [ctest arguments]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    # tshark asks whether non-root users may capture; the answer that changes nothing is "no".
    echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo[@]}" debconf-set-selections
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

preset=dev
[ "${CI:-}" = true ] && preset=ci
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel

case "$mode" in
    run)
        # The sample holds damaged telegrams on purpose, so the scan exits with status 1.
        tool="build/$preset/tools/rylutils"
        status=0
        "$tool" scan samples/capture.bin || status=$?
        [ "$status" -le 1 ]
        # A short live demo: a simulated serial line, watched by monitor for two seconds.
        demo=$(mktemp -d)
        "$tool" simulate --link "$demo/line" >/dev/null &
        simulator=$!
        trap 'kill "$simulator" 2>/dev/null || true; wait "$simulator" 2>/dev/null || true; rm -rf "$demo"' EXIT
        for _ in $(seq 200); do [ -L "$demo/line" ] && break; sleep 0.05; done
        echo "+ rylutils simulate --link line &  rylutils monitor line --duration 2"
        status=0
        "$tool" monitor "$demo/line" --duration 2 || status=$?
        [ "$status" -le 1 ] ;;
    test) ctest --preset "$preset" --parallel "$(nproc)" "$@" ;;
esac
