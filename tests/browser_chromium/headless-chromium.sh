#!/bin/sh
# Debian's chromium for the tests: without a window, and without its sandbox only when the
# tests run as root (where chromium refuses to start with it). The exec keeps the process id
# the program started, as the real browser would have.
if [ "$(id -u)" = 0 ]; then
    exec chromium --headless=new --no-sandbox "$@"
fi
exec chromium --headless=new "$@"
