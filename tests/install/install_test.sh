#!/bin/sh
# Installs the build into staging DESTDIRs as a device would get it and
# checks it: every file where the system bus, systemd and hosts look for it,
# nothing of the test rig but the stand-ins when they were asked for (and
# never a way for the bus to start the stand-in), the service's paths worked
# out for the prefix given at install time, a unit systemd accepts, and a
# tiny host built through pkg-config and through find_package that loads the
# installed plugin. Last, the stand-ins added on request stay in their own
# folder.
# Usage: install_test.sh BUILD_DIR PREFIX TINY_HOST_SOURCE FIND_PACKAGE_HOST_DIR MAN_SOURCE_DIR
set -eu
build=$1
prefix=$2
source=$3
find_package_host=$4
man_sources=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

dir() { sed -n "s/^$1=//p" "$build/install-dirs"; }
libdir=$(dir libdir)
libexecdir=$(dir libexecdir)
mandir=$(dir mandir)
policydir=$(dir policydir)
servicesdir=$(dir servicesdir)
unitdir=$(dir unitdir)
sysusersdir=$(dir sysusersdir)
hostlibdir=$(dir hostlibdir)
standins=$(dir standins)

fail() {
  echo "install test: $*" >&2
  exit 1
}

# Every path of a list is there below a staged root.
expect_files() {
  below=$1
  shift
  for file in "$@"; do
    [ -e "$below$file" ] || fail "not installed: $file"
  done
}

# The activation file's Exec= and the unit's ExecStart= both start the
# vevo-sip installed under PREFIX; the unit leaves it its default
# configuration, the one its ConditionPathExists= names.
expect_service_exec() {
  below=$1
  exec_prefix=$2
  exec="$exec_prefix/$libexecdir/vevo-sip"
  grep -qxF "Exec=$exec --config /etc/vevo-sip/vevo-sip.conf" "$below$servicesdir/com.velk.SIPCall.service" ||
    fail "activation file of a $exec_prefix install: $(grep Exec= "$below$servicesdir/com.velk.SIPCall.service")"
  grep -qxF "ExecStart=$exec" "$below$unitdir/vevo-sip.service" ||
    fail "unit of a $exec_prefix install: $(grep ExecStart= "$below$unitdir/vevo-sip.service")"
  [ -x "$below$exec_prefix/$libexecdir/vevo-sip" ] || fail "no vevo-sip under $exec_prefix/$libexecdir"
}

# The files below a staged root, one a line, relative to it; with a find
# expression, only those it matches.
staged_files() {
  below=$1
  shift
  (cd "$below" && find . \( -type f -o -type l \) \( "$@" \) -print) | sed 's|^[.]||' | sort
}
rig_files() {
  staged_files "$1" -name 'libkorvo*' -o -name 'libtagwell*' -o -name 'vevo-standin' -o -name '*.Control.xml' \
    -o -name korvo.h -o -name 'tagwell*.h'
}

# -- the stand-ins' component ---------------------------------------------------

# Only the rig itself, and nothing the bus or systemd would read: the system
# bus never starts the scripted stand-in.
standins_stage=$work/standins
DESTDIR=$standins_stage cmake --install "$build" --component standins >/dev/null
standins_files=$(staged_files "$standins_stage" -true)
[ -n "$standins_files" ] || fail "the stand-ins' component installs nothing"
[ "$(rig_files "$standins_stage")" = "$standins_files" ] ||
  fail "the stand-ins' component installs more than the rig: $standins_files"
for folder in "$policydir" "$servicesdir" "$unitdir" "$sysusersdir"; do
  inside=$(printf '%s\n' "$standins_files" | awk -v folder="$folder/" 'index($0, folder) == 1')
  [ -z "$inside" ] || fail "the stand-ins' component installs into $folder: $inside"
done

# -- the default install --------------------------------------------------------

stage=$work/default
DESTDIR=$stage cmake --install "$build" >/dev/null
expect_files "$stage" \
  "$prefix/$libdir/sipcall/libsipcall.so" \
  "$prefix/include/sipcall/sipcall-plugin.h" \
  "$prefix/$libdir/pkgconfig/sipcall-plugin.pc" \
  "$prefix/$libdir/cmake/sipcall-plugin/sipcall-pluginConfig.cmake" \
  "$prefix/$libdir/cmake/sipcall-plugin/sipcall-pluginConfigVersion.cmake" \
  "$prefix/bin/sipcall-runner" \
  "$prefix/$libexecdir/vevo-sip" \
  "$prefix/share/dbus-1/interfaces/com.velk.SIPCall.xml" \
  "$policydir/com.velk.SIPCall.conf" \
  "$servicesdir/com.velk.SIPCall.service" \
  "$unitdir/vevo-sip.service" \
  "$sysusersdir/vevo-sip.conf"
for page in "$man_sources"/*.scd; do
  page=${page##*/}
  page=${page%.scd}
  expect_files "$stage" "$prefix/$mandir/man${page##*.}/$page"
done
# Of the rig, a plain install carries the stand-ins' component when
# SIPCALL_INSTALL_STANDINS asked for it, and nothing at all otherwise.
rig=$(rig_files "$stage")
if [ "$standins" = 1 ]; then
  [ "$rig" = "$standins_files" ] || fail "the rig installed is not the stand-ins' component: $rig"
else
  [ -z "$rig" ] || fail "the test rig was installed: $rig"
fi
expect_service_exec "$stage" "$prefix"
grep -qx 'User=vevo' "$stage$servicesdir/com.velk.SIPCall.service" || fail "activation file lacks User=vevo"
grep -qx 'SystemdService=vevo-sip.service' "$stage$servicesdir/com.velk.SIPCall.service" ||
  fail "activation file lacks SystemdService="

# The unit's dependencies are systemd's own and not in the stage; its
# ExecStart= and man page are.
if command -v systemd-analyze >/dev/null; then
  MANPATH=$stage$prefix/$mandir systemd-analyze verify --recursive-errors=no --root="$stage" \
    "$stage$unitdir/vevo-sip.service" || fail "systemd-analyze does not accept the unit"
  users=$(systemd-sysusers --root="$stage" --dry-run "$stage$sysusersdir/vevo-sip.conf" 2>&1) ||
    fail "systemd-sysusers does not accept the entry: $users"
  for wanted in "Creating user 'vevo'" "Creating group 'sipcall'"; do
    case $users in
    *"$wanted"*) ;;
    *) fail "systemd-sysusers is not $wanted: $users" ;;
    esac
  done
else
  echo "install test: no systemd here; the unit and the sysusers.d entry are not verified"
fi

# -- the prefix chosen at install time ------------------------------------------

elsewhere=$work/elsewhere
DESTDIR=$elsewhere cmake --install "$build" --prefix /opt/sipcall >/dev/null
expect_service_exec "$elsewhere" /opt/sipcall

# -- hosts built against the install --------------------------------------------

# The host's own libkorvo.so and libtagwell.so are not installed; the build
# tree's stand-ins play them, found the way a host's libraries would be.
root=$stage$prefix
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
plugin=$(pkg-config --variable=plugin sipcall-plugin)
# shellcheck disable=SC2046
cc -o "$work/pkg-config-host" "$source" $(pkg-config --cflags --libs sipcall-plugin) -ldl
LD_LIBRARY_PATH=$hostlibdir "$work/pkg-config-host" "$plugin"

cmake -S "$find_package_host" -B "$work/find-package-host" -DCMAKE_PREFIX_PATH="$root" \
  -DTINY_HOST_SOURCE="$source" >/dev/null
cmake --build "$work/find-package-host" >/dev/null
LD_LIBRARY_PATH=$hostlibdir "$work/find-package-host/tiny-host" "$plugin"

# -- the stand-ins, on request --------------------------------------------------

# In a folder of their own beside the plugin, where only the runner and the
# plugin look: both now work with no help from the environment.
DESTDIR=$stage cmake --install "$build" --component standins >/dev/null
expect_files "$stage" \
  "$prefix/$libdir/sipcall/host-standins/libkorvo.so" \
  "$prefix/$libdir/sipcall/host-standins/libtagwell.so" \
  "$prefix/$libexecdir/vevo-standin"
[ ! -e "$root/$libdir/libkorvo.so" ] && [ ! -e "$root/$libdir/libtagwell.so" ] ||
  fail "stand-ins installed in the linker's search path"
"$work/pkg-config-host" "$plugin"
"$root/bin/sipcall-runner" --help >/dev/null
# A bare <sofile> is found in the plugin folder of the runner's own install,
# wherever that was staged: creation then refuses the missing parameters
# (exit 6), where a plugin not found would exit 4.
printf '<action><plugin>sipcall</plugin><sofile>libsipcall.so</sofile></action>\n' >"$work/bare.xml"
status=0
"$root/bin/sipcall-runner" --config "$work/bare.xml" --no-params </dev/null >/dev/null 2>&1 || status=$?
[ "$status" -eq 6 ] || fail "the staged runner did not find the staged plugin by its bare name (exit $status)"
