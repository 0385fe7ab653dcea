#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine; quiet and quick when all is there.
# --m4: also the Cortex-M4 cross toolchain (newlib) and QEMU, for build-m4 and scripts/run-m4.sh.
set -euo pipefail

packages=(cmake ninja-build g++ git libgtest-dev libgmock-dev libbenchmark-dev clang
          libclang-rt-14-dev python3 ccache libcli11-dev libmbedtls-dev
          nlohmann-json3-dev dpkg-dev iproute2 iputils-ping)
# Keys: OpenSSL checks our certificates and signatures (end-to-end test, tls_crypto fuzzing).
packages+=(openssl libssl-dev)
# Captures: tshark reads the simulator's pcapng files in the tests (tools/wireshark/).
packages+=(tshark)
# Matter: varo-link matter commission draws the QR code in the terminal.
packages+=(libqrencode-dev)
if [ "${1:-}" = "--m4" ]; then
    packages+=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
               qemu-system-arm)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    # tshark's package would ask whether non-root users may capture: no, without asking.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo_cmd debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# lwIP's source (Debian's source package) into the build tree; CMake fetches it too when a
# build tree lacks it.
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VARO_BUILD_DIR:-$root/build}"
mkdir -p "$build"
"$root/scripts/fetch_lwip.sh" "$build"
if [ "${1:-}" = "--m4" ]; then
    mkdir -p "$root/build-m4"
    "$root/scripts/fetch_lwip.sh" "$root/build-m4"
fi

# matter.js, the outside Matter implementation the Matter tests check against: the versions
# pinned by tools/matter-js/package-lock.json, into the build tree (never committed). Without
# node or the registry those tests skip with a message.
if command -v npm >/dev/null 2>&1; then
    node_dir="$build/_deps/node"
    mkdir -p "$node_dir"
    if ! cmp -s "$root/tools/matter-js/package-lock.json" "$node_dir/package-lock.json" ||
       [ ! -d "$node_dir/node_modules/@matter/main" ]; then
        cp "$root/tools/matter-js/package.json" "$root/tools/matter-js/package-lock.json" "$node_dir/"
        (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) ||
            echo "setup: matter.js not installed (npm ci failed); its tests will skip"
    fi
fi

# noble, the outside BLE central of the end-to-end test over varo-sim --ble-hci: the versions
# pinned by tools/noble/package-lock.json, into the build tree (never committed). Its native
# modules come prebuilt where one fits this machine, else they are built here against the
# installed node's headers (Debian's libnode-dev when node has none). Without node or the
# registry the test skips with a message.
if command -v npm >/dev/null 2>&1; then
    noble_dir="$build/_deps/noble"
    mkdir -p "$noble_dir"
    if ! cmp -s "$root/tools/noble/package-lock.json" "$noble_dir/package-lock.json" ||
       [ ! -d "$noble_dir/node_modules/@stoprocent/noble" ]; then
        node_prefix="$(dirname "$(dirname "$(command -v node)")")"
        if [ ! -f "$node_prefix/include/node/node_api.h" ] && [ ! -f /usr/include/node/node_api.h ]; then
            sudo_cmd=""
            [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
            DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libnode-dev >/dev/null 2>&1 ||
                echo "setup: no node headers (libnode-dev); noble's native modules need a prebuilt one"
        fi
        [ -f "$node_prefix/include/node/node_api.h" ] || node_prefix=/usr
        cp "$root/tools/noble/package.json" "$root/tools/noble/package-lock.json" "$noble_dir/"
        (cd "$noble_dir" && npm_config_nodedir="$node_prefix" npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
            echo "setup: noble not installed (npm ci failed); the BLE end-to-end test will skip"
    fi
fi
