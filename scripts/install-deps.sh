#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the program needs.
# When everything is present already it returns at once, so `make test` stays quick the
# second time round.
set -euo pipefail

packages=(
    # toolchain
    g++ make cmake ninja-build ccache pkg-config
    # libraries the program links
    libboost1.81-dev libssl-dev zlib1g-dev libre2-dev libsecret-1-dev libcurl4-openssl-dev
    nlohmann-json3-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the yardsticks of the file search benchmark
    ripgrep fd-find hyperfine
    python3 python3-websockets python3-cryptography openssl dbus gnome-keyring
    # programs the device runs and the tests use for real
    bubblewrap git procps
    # the page's tests drive Debian's chromium; the page speaks Chinese by default, so a
    # Chinese font is needed to see it
    chromium fonts-wqy-microhei
    # the window's tests: a private X server, a window manager, window control, screenshots,
    # and a small GTK window in Python to drag files from
    xvfb xauth openbox xdotool imagemagick python3-gi gir1.2-gtk-3.0
)

# Node and npm for the page's tests. A machine that already has both (from any source) keeps
# them; Debian's packages are added only when one is missing, so an installed Node is never
# replaced.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
    as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
