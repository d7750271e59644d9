#!/usr/bin/env bash
# Installs the Debian packages the program needs.
#
#   scripts/install-deps.sh run     what building and running the program need (`make run`)
#   scripts/install-deps.sh package those and what making the .deb needs (`make package`)
#   scripts/install-deps.sh demo    those and the stand-in service's needs (`make demo`)
#   scripts/install-deps.sh test    all of them and what the tests and benchmarks need (`make test`)
#   scripts/install-deps.sh --list MODE   prints the packages of that set, installs nothing
#
# The check is one dpkg-query call, so when everything is present it returns at once.
set -euo pipefail

# ---- building and running ---------------------------------------------------------------
run_packages=(
    # toolchain
    g++ make cmake ninja-build ccache pkg-config
    # libraries the program links
    libboost1.81-dev libssl-dev zlib1g-dev libre2-dev libsecret-1-dev libcurl4-openssl-dev
    nlohmann-json3-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
    # programs the device runs
    bubblewrap git procps
    # the page's fonts: a Latin interface font, and a Chinese one for the default language
    fonts-dejavu-core fonts-wqy-microhei
)

# ---- tests and benchmarks only ----------------------------------------------------------
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev
    gnome-keyring
    # the page's tests and the browser tools' tests drive Debian's chromium
    chromium
    # the yardsticks of the file search benchmark
    ripgrep fd-find hyperfine
    # the window's tests: a private X server, a window manager (xprop tells when it is up),
    # window control, screenshots,
    # and a small GTK window in Python to drag files from
    xvfb xauth openbox x11-utils xdotool imagemagick python3-gi gir1.2-gtk-3.0
    # the installed files' checks
    desktop-file-utils appstream
    # screen capture's tests: a private session bus for the fake desktop portal, and
    # gdk-pixbuf from Python to decode the pictures independently
    dbus-daemon gir1.2-gdkpixbuf-2.0
)

# ---- the demo's stand-in service and its private D-Bus session (`make demo`) -------------
demo_packages=(python3 python3-websockets python3-cryptography openssl dbus)

# ---- making the .deb (`make package`; the tests make one too) ---------------------------
package_packages=(dpkg-dev file)

list_only=false
if [[ "${1:-}" == "--list" ]]; then
    list_only=true
    shift
fi
mode=${1:-test}
case "$mode" in
    run) packages=("${run_packages[@]}") ;;
    package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
    demo) packages=("${run_packages[@]}" "${demo_packages[@]}") ;;
    test) packages=("${run_packages[@]}" "${package_packages[@]}" "${demo_packages[@]}"
                    "${test_packages[@]}")
        # Node and npm for the page's tests. A machine that already has both (from any source)
        # keeps them; Debian's packages are added only when one is missing, so an installed
        # Node is never replaced.
        if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
            packages+=(nodejs npm)
        fi ;;
    *) echo "install-deps: usage: install-deps.sh [--list] run|package|demo|test" >&2; exit 2 ;;
esac

if $list_only; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

# One query for all: the installed ones print "NAME installed"; unknown names print nothing
# here (dpkg-query complains on standard error and exits 1, which says nothing more).
declare -A installed=()
while read -r name state; do
    [[ "$state" == "installed" ]] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
    [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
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
