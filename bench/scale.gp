# The scale figures (sipcall-bench --scale-csv) as an SVG: the cost per
# action with n actions fired at once, the plugin's beside n bare calls.
# Variables: csv, svg.
set terminal svg size 800,480 dynamic font 'sans,12' background '#ffffff'
set output svg
# Names are printed as they are: no sub- or superscripts for '_' and '^'.
set termoption noenhanced
set datafile separator ','
set key top right
set grid
set logscale x
set xlabel 'instances on one connection, one action each fired at once'
set ylabel 'µs per action (median)'
set yrange [0:*]
set title 'Per-action cost against the number of instances'
plot csv using 1:2 skip 1 with linespoints lw 2 pt 7 title 'plugin actions', \
     csv using 1:3 skip 1 with linespoints lw 2 pt 5 dt 2 title 'bare g_dbus_connection_call'
