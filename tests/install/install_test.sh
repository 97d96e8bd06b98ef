#!/bin/sh
# Installs the build into a staging DESTDIR, checks that every installed
# file is where it belongs, then builds a tiny host against the installed
# header through pkg-config and lets it load the installed plugin.
# Usage: install_test.sh BUILD_DIR PREFIX TINY_HOST_SOURCE
set -eu
build=$1
prefix=$2
source=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM

DESTDIR=$stage cmake --install "$build" >/dev/null
root=$stage$prefix
libdir=$(sed -n 's/^libdir=//p' "$build/install-dirs")
libexecdir=$(sed -n 's/^libexecdir=//p' "$build/install-dirs")

for file in \
  "$libdir/sipcall/libsipcall.so" \
  include/sipcall/sipcall-plugin.h \
  "$libdir/pkgconfig/sipcall-plugin.pc" \
  "$libdir/libkorvo.so" \
  "$libdir/libtagwell.so" \
  include/sipcall/host/korvo.h \
  include/sipcall/host/tagwell.h \
  bin/sipcall-runner \
  "$libexecdir/vevo-standin" \
  share/dbus-1/interfaces/com.velk.SIPCall.xml \
  share/dbus-1/system-services/com.velk.SIPCall.service \
  share/dbus-1/system.d/com.velk.SIPCall.conf; do
  if [ ! -e "$root/$file" ]; then
    echo "not installed: $prefix/$file" >&2
    exit 1
  fi
done
grep -qx "Exec=$prefix/$libexecdir/vevo-standin" "$root/share/dbus-1/system-services/com.velk.SIPCall.service"

export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -o "$stage/tiny-host" "$source" $(pkg-config --cflags --libs sipcall-plugin) -ldl
"$stage/tiny-host" "$(pkg-config --variable=plugin sipcall-plugin)"
