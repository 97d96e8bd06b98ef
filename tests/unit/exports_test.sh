#!/bin/sh
# The plugin's dynamic symbol table exports exactly the nine entry points,
# and the host's functions are references to be resolved at load time.
set -eu
plugin=$1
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
  echo "defined dynamic symbols differ from the nine entry points:" >&2
  echo "$defined" >&2
  exit 1
fi
undefined=$(nm -D --undefined-only "$plugin" | awk '{ print $2 }' | sed 's/@.*//')
for symbol in korvo_error_quark tagwell_get_all_tags tagwell_find_tag; do
  if ! echo "$undefined" | grep -qx "$symbol"; then
    echo "$symbol is not an undefined reference of the plugin" >&2
    exit 1
  fi
done
echo "exports: the nine entry points only"
