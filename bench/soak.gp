# The soak's samples (soak.sh writes them) as an SVG: each instance's
# resident size over the run, and below it the anonymous part, where a leak
# shows. Variables: csv, svg, instances.
set terminal svg size 900,620 dynamic font 'sans,12' background '#ffffff'
set output svg
# Names are printed as they are: no sub- or superscripts for '_' and '^'.
set termoption noenhanced
set datafile separator ','
set key outside right top
set grid
set xlabel 'seconds'
set format y "%.0f"
# From zero, so that a flat line reads as flat and not as noise magnified.
set yrange [0:*]
set multiplot layout 2,1 title 'Soak: resident size of each runner (one plugin instance each)'
# Each instance's rows alone, the header left out.
rows(i) = sprintf("< awk -F, '$2 == %d' '%s'", i, csv)
set ylabel 'resident KiB'
plot for [i=1:instances] rows(i) using 1:5 with lines lw 2 title sprintf('instance %d', i)
set ylabel 'anonymous KiB'
plot for [i=1:instances] rows(i) using 1:6 with lines lw 2 title sprintf('instance %d', i)
unset multiplot
