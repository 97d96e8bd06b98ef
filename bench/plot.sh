#!/bin/sh
# Draws a CSV as an SVG with a gnuplot script of this folder, or says that
# there is no gnuplot: the figures stand without their plot.
# Usage: bench/plot.sh SCRIPT.gp CSV SVG [NAME=VALUE ...]   (numbers; more variables for the script)
set -eu
here=$(dirname "$0")
script=$1 csv=$2 svg=$3
shift 3
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "plot.sh: gnuplot is not installed: no $svg (apt-get install gnuplot-nox)"
  exit 0
fi
variables="csv='$csv'; svg='$svg'"
for assignment in "$@"; do variables="$variables; $assignment"; done
gnuplot -e "$variables" "$here/$script"
echo "plot.sh: $svg"
