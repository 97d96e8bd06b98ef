#!/bin/sh
# Installs the build into staging DESTDIRs as a device would get it and
# checks it: every file where the system bus, systemd and hosts look for it,
# nothing of the test rig but the stand-ins and the runner when they were
# asked for (and never a way for the bus to start the stand-in), the
# service's files where the bus and systemd read them for the prefix given at
# install time (/usr as Debian's own packages have them, /usr/local and /opt
# below the prefix), a sysusers.d entry systemd accepts, and a tiny host built through
# pkg-config and through find_package that loads the installed plugin. Last,
# the stand-ins added on request stay in their own folder, and only the
# runner searches it.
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
policydir_set=$(dir policydir_set)
servicesdir_set=$(dir servicesdir_set)
unitdir_set=$(dir unitdir_set)
sysusersdir_set=$(dir sysusersdir_set)
standinsdir=$(dir standinsdir)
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
# vevo-sip installed under PREFIX, which finds its configuration itself.
expect_service_exec() {
  below=$1
  exec_prefix=$2
  exec="$exec_prefix/$libexecdir/vevo-sip"
  activation=$below$(staged_files "$below" -name com.velk.SIPCall.service)
  unit=$below$(staged_files "$below" -name vevo-sip.service)
  grep -qxF "Exec=$exec" "$activation" || fail "activation file of a $exec_prefix install: $(grep Exec= "$activation")"
  grep -qxF "ExecStart=$exec --refuse-calls-for=10" "$unit" || fail "unit of a $exec_prefix install: $(grep ExecStart= "$unit")"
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
  staged_files "$1" -name 'libkorvo*' -o -name 'libtagwell*' -o -name 'vevo-standin*' -o -name '*.Control.xml' \
    -o -name korvo.h -o -name 'tagwell*.h' -o -name 'sipcall-runner*'
}

# The service's four files, each in its folder and nowhere else in the stage.
# Usage: expect_service_dirs STAGE PREFIX POLICY_DIR SERVICES_DIR UNIT_DIR SYSUSERS_DIR
# where a folder a packager set at configure time takes the place of each.
expect_service_dirs() {
  below=$1
  for_prefix=$2
  expected=$(printf '%s\n' "${policydir_set:-$3}/com.velk.SIPCall.conf" \
    "${servicesdir_set:-$4}/com.velk.SIPCall.service" "${unitdir_set:-$5}/vevo-sip.service" \
    "${sysusersdir_set:-$6}/vevo-sip.conf" | sort)
  found=$(staged_files "$below" -name com.velk.SIPCall.conf -o -name com.velk.SIPCall.service \
    -o -name vevo-sip.service -o -path '*/sysusers.d/*')
  [ "$found" = "$expected" ] || fail "a $for_prefix install put the service's files at
$found
instead of
$expected"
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
  "$prefix/$libexecdir/vevo-sip" \
  "$prefix/share/dbus-1/interfaces/com.velk.SIPCall.xml" \
  "$policydir/com.velk.SIPCall.conf" \
  "$servicesdir/com.velk.SIPCall.service" \
  "$unitdir/vevo-sip.service" \
  "$sysusersdir/vevo-sip.conf"
# The stand-ins' component holds its own pages.
for page in "$man_sources"/*.scd; do
  page=${page##*/}
  page=${page%.scd}
  file=$prefix/$mandir/man${page##*.}/$page
  printf '%s\n' "$standins_files" | grep -qxF "$file" || expect_files "$stage" "$file"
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

# The unit itself is unit_test.sh's.
if command -v systemd-sysusers >/dev/null; then
  users=$(systemd-sysusers --root="$stage" --dry-run "$stage$sysusersdir/vevo-sip.conf" 2>&1) ||
    fail "systemd-sysusers does not accept the entry: $users"
  for wanted in "Creating user 'vevo'" "Creating group 'sipcall'"; do
    case $users in
    *"$wanted"*) ;;
    *) fail "systemd-sysusers is not $wanted: $users" ;;
    esac
  done
else
  echo "install test: no systemd here; the sysusers.d entry is not verified"
fi

# -- the prefix chosen at install time ------------------------------------------

# Below /usr, where Debian's own packages put theirs: the folders of files
# that this machine's systemd package installs.
debian_dir() {
  dpkg -L systemd 2>/dev/null | grep -m 1 "/$1\$" | sed 's|/[^/]*$||'
}
system_stage=$work/usr
DESTDIR=$system_stage cmake --install "$build" --prefix /usr >/dev/null
expect_service_exec "$system_stage" /usr
if [ -n "$(debian_dir sysusers.d/basic.conf)" ]; then
  expect_service_dirs "$system_stage" /usr "$(debian_dir dbus-1/system.d/org.freedesktop.systemd1.conf)" \
    "$(debian_dir system-services/org.freedesktop.systemd1.service)" "$(debian_dir systemd-journald.service)" \
    "$(debian_dir sysusers.d/basic.conf)"
else
  echo "install test: no Debian systemd package here; the folders of a /usr install are not checked"
fi

# Below any other prefix the bus and systemd read the same folders (below
# /usr/local) or read them once linked (/opt); the bus reads policy only
# below /usr and in /etc.
local_stage=$work/usr-local
DESTDIR=$local_stage cmake --install "$build" --prefix /usr/local >/dev/null
expect_service_exec "$local_stage" /usr/local
expect_service_dirs "$local_stage" /usr/local /etc/dbus-1/system.d /usr/local/share/dbus-1/system-services \
  /usr/local/lib/systemd/system /usr/local/lib/sysusers.d
elsewhere=$work/elsewhere
DESTDIR=$elsewhere cmake --install "$build" --prefix /opt/sipcall/ >/dev/null
expect_service_exec "$elsewhere" /opt/sipcall
expect_service_dirs "$elsewhere" /opt/sipcall /etc/dbus-1/system.d /opt/sipcall/share/dbus-1/system-services \
  /opt/sipcall/lib/systemd/system /opt/sipcall/lib/sysusers.d

# -- hosts built against the install --------------------------------------------

# The host's own libkorvo.so and libtagwell.so are not installed; the build
# tree's stand-ins play them, found the way a host's libraries would be.
root=$stage$prefix
# The plugin's path as installed, with no "../" in it; the stage's copy,
# its prefix made the stage's, as a packager relocates it.
installed=$(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" pkg-config --variable=plugin sipcall-plugin)
[ "$installed" = "$prefix/$libdir/sipcall/libsipcall.so" ] || fail "pkg-config names the plugin $installed"
mkdir "$work/pkgconfig"
sed "s|^prefix=.*|prefix=$root|" "$root/$libdir/pkgconfig/sipcall-plugin.pc" >"$work/pkgconfig/sipcall-plugin.pc"
export PKG_CONFIG_PATH="$work/pkgconfig"
plugin=$(pkg-config --variable=plugin sipcall-plugin)
# shellcheck disable=SC2046
cc -o "$work/pkg-config-host" "$source" $(pkg-config --cflags --libs sipcall-plugin) -ldl
LD_LIBRARY_PATH=$hostlibdir "$work/pkg-config-host" "$plugin"

cmake -S "$find_package_host" -B "$work/find-package-host" -DCMAKE_PREFIX_PATH="$root" \
  -DTINY_HOST_SOURCE="$source" >/dev/null
cmake --build "$work/find-package-host" >/dev/null
LD_LIBRARY_PATH=$hostlibdir "$work/find-package-host/tiny-host" "$plugin"

# -- the stand-ins and the runner, on request -----------------------------------

# In a folder of their own beside the plugin, where only the runner looks: it
# now works with no help from the environment. The plugin searches nowhere:
# its host has loaded the host's libraries.
DESTDIR=$stage cmake --install "$build" --component standins >/dev/null
expect_files "$stage" \
  "$prefix/$standinsdir/libkorvo.so" \
  "$prefix/$standinsdir/libtagwell.so" \
  "$prefix/$libexecdir/vevo-standin" \
  "$prefix/bin/sipcall-runner"
[ ! -e "$root/$libdir/libkorvo.so" ] && [ ! -e "$root/$libdir/libtagwell.so" ] ||
  fail "stand-ins installed in the linker's search path"
search_path() { readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\1 \2/p'; }
[ "$(search_path "$plugin")" = "" ] || fail "the installed plugin has a search path: $(search_path "$plugin")"
[ "$(search_path "$root/bin/sipcall-runner")" = "RUNPATH \$ORIGIN/../$standinsdir" ] ||
  fail "the installed runner's search path is not the stand-ins' folder: $(search_path "$root/bin/sipcall-runner")"
"$root/bin/sipcall-runner" --help >/dev/null
# A bare <sofile> is found in the plugin folder of the runner's own install,
# wherever that was staged: creation then refuses the missing parameters
# (exit 6), where a plugin not found would exit 4.
printf '<action><plugin>sipcall</plugin><sofile>libsipcall.so</sofile></action>\n' >"$work/bare.xml"
status=0
"$root/bin/sipcall-runner" --config "$work/bare.xml" --no-params </dev/null >/dev/null 2>&1 || status=$?
[ "$status" -eq 6 ] || fail "the staged runner did not find the staged plugin by its bare name (exit $status)"
