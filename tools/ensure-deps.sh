#!/bin/sh
# Makes sure the Debian packages the build needs are installed: installs
# them when run as root, otherwise prints the exact command to run.
# Usage: tools/ensure-deps.sh [extra-package ...]
# The extras come from the Makefile: gnuplot-nox for the plots of make bench
# and make soak (which go on without it), clang for make fuzz, debootstrap
# and systemd-container for make test-booted, debhelper,
# dpkg-dev, fakeroot and systemd (its pkg-config file) for make deb, lintian
# and blhc for make deb-check. iproute2: the fleet bench brings up the
# loopback of its network namespace (ip) and reads its registrar's socket (ss).
set -eu
packages="libglib2.0-dev libglib2.0-dev-bin libjson-glib-dev baresip-core stunnel4 ca-certificates kamailio kamailio-tls-modules coturn openssl linphone-cli dbus-daemon libdbus-1-dev pkg-config cmake ninja-build g++ libgtest-dev libgmock-dev scdoc python3 nftables iproute2 dnsmasq-base $*"

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing missing packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing packages:$missing" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi
