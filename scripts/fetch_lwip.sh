#!/usr/bin/env bash
# Fetches Debian's lwIP source package into the build tree (never into the source tree).
# Uses a private sources list and private apt list/state directories, so the machine's own
# apt configuration stays untouched. Usage: scripts/fetch_lwip.sh [BUILD_DIR]
set -euo pipefail

build_dir="${1:-build}"
dest="$build_dir/_deps/lwip"
if [ -f "$dest/src/src/core/tcp.c" ]; then
    exit 0
fi
if ! command -v dpkg-source >/dev/null 2>&1; then
    echo "fetch_lwip: dpkg-source is missing (package dpkg-dev); run scripts/setup.sh" >&2
    exit 1
fi
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
apt_dir="$(cd "$build_dir" && pwd)/_deps/apt"
rm -rf "$apt_dir" "$dest"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dest"
echo "deb-src http://deb.debian.org/debian $suite main" > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=/dev/null"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=root")
echo "fetch_lwip: fetching the lwip source package ($suite)"
if ! apt-get "${apt_opts[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
    echo "fetch_lwip: cannot read the Debian source index (network or mirror unavailable):" >&2
    tail -5 "$apt_dir/update.log" >&2
    exit 1
fi
if ! (cd "$dest" && apt-get "${apt_opts[@]}" -qq source lwip >"$apt_dir/source.log" 2>&1); then
    echo "fetch_lwip: 'apt-get source lwip' failed:" >&2
    tail -5 "$apt_dir/source.log" >&2
    exit 1
fi
unpacked="$(find "$dest" -maxdepth 1 -mindepth 1 -type d -name 'lwip-*' | head -1)"
if [ -z "$unpacked" ] || [ ! -f "$unpacked/src/core/tcp.c" ]; then
    echo "fetch_lwip: the source package did not unpack to lwip-*/src" >&2
    exit 1
fi
mv "$unpacked" "$dest/src"
echo "fetch_lwip: lwIP source in $dest/src"
