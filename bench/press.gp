# The presses over real SIP (sip-press-bench --plot-csv) as an SVG: each
# press's median beside its baseline's, the quartiles as error bars.
# Variables: csv, svg. The press names hold no comma.
set terminal svg size 900,480 dynamic font 'sans,12' background '#ffffff'
set output svg
set termoption noenhanced
set datafile separator ','
set key top left
set grid ytics
set style data histograms
set style histogram errorbars gap 2 lw 1
set style fill solid 0.6 border -1
set boxwidth 0.9
set xtics rotate by -20
set ylabel 'ms (median, quartiles)'
set yrange [0:*]
set title 'A press over real SIP on loopback, against its baseline of the same run'
plot csv using 2:3:4:xtic(1) skip 1 title 'press', \
     csv using 5:6:7 skip 1 title 'baseline: a dial plus a bus round trip (INVITE), a bus round trip (DONE)'
