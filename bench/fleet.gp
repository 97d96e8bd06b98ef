# The fleet's press-to-ring distribution (bench/fleet.sh's press_ring.csv,
# "set,fraction,ms"): for each set, the share of presses whose flat rang
# within a time; the door alone beside every door pressed at once.
# Variables: csv, svg, n (the fleet's doors).
set terminal svg size 900,480 dynamic font 'sans,12' background '#ffffff'
set output svg
set termoption noenhanced
set datafile separator ','
set key bottom right
set grid xtics ytics mxtics
set logscale x
set xlabel 'press to the flat ringing, ms (log scale)'
set ylabel 'share of presses'
set yrange [0:1.02]
set title sprintf('Press to ring: %d doors pressed at once, against one door alone', n)
plot csv using (strcol(1) eq 'alone' ? $3 : NaN):2 skip 1 with steps lw 2 title 'one door alone, one press at a time', \
     csv using (strcol(1) eq 'fleet' ? $3 : NaN):2 skip 1 with steps lw 2 title sprintf('%d doors pressed at once', n)
