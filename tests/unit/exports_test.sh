#!/bin/sh
# The plugin's dynamic symbol table exports exactly the nine entry points,
# the host's functions are references to be resolved at load time, and the
# plugin needs nothing of the C++ runtime: only GLib, the host's two
# libraries and libc (and, in a sanitizer build, the sanitizers' runtimes).
# No binary in the build tree has an empty entry in its runtime search path,
# which would make the dynamic linker search the working directory.
# Usage: exports_test.sh PLUGIN BUILD_DIR SANITIZED(0|1)
set -eu
plugin=$1
build=$2
sanitized=$3
fail() {
  echo "$*" >&2
  exit 1
}

expected="plugin_abort
plugin_check_running
plugin_create
plugin_destroy
plugin_free
plugin_initialize
plugin_start
plugin_stop
plugin_validate"
defined=$(nm -D --defined-only "$plugin" | awk 'NF == 3 { print $3 }' | sed 's/@.*//' | sort)
if [ "$defined" != "$expected" ]; then
  fail "defined dynamic symbols differ from the nine entry points:
$defined"
fi
undefined=$(nm -D --undefined-only "$plugin" | awk '{ print $2 }' | sed 's/@.*//')
for symbol in korvo_error_quark tagwell_get_all_tags tagwell_find_tag; do
  echo "$undefined" | grep -qx "$symbol" || fail "$symbol is not an undefined reference of the plugin"
done
# __cxa_finalize is libc's, for any shared object's destructors.
runtime=$(echo "$undefined" | grep -E '^(_Z|__cxa_|__gxx_)' | grep -vx '__cxa_finalize' || true)
[ -z "$runtime" ] || fail "the plugin refers to the C++ runtime: $runtime"

allowed='libglib-2\.0\.so\.0|libgobject-2\.0\.so\.0|libgio-2\.0\.so\.0|libkorvo\.so|libtagwell\.so|libc\.so\.6'
if [ "$sanitized" = 1 ]; then
  allowed="$allowed|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+"
fi
needed=$(readelf -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
unexpected=$(echo "$needed" | grep -vxE "$allowed" || true)
[ -z "$unexpected" ] || fail "the plugin needs more than GLib, the host's libraries and libc: $unexpected"

# One file a line, never split: the build folder's path may have spaces.
checked=0
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
  if printf '%s\n' "$paths" | grep -qE '^:|::|:$'; then
    fail "$file has an empty entry in its search path: [$paths]"
  fi
done <<FILES
$(find "$build" -type f \( -name '*.so' -o -name '*.so.*' -o -perm -u+x \))
FILES
[ "$checked" -gt 0 ] || fail "no binaries found under $build"
echo "exports: the nine entry points only; needs: $(echo $needed); no empty search path entry in $checked binaries"
