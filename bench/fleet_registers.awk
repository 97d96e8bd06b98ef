# The REGISTERs of a window, as bench/fleet_bed.sh's registers() hands
# them over: "SECONDS USER" a line, in order of time. Prints one line:
#   users=U full=G two=T first=F last=L peak=P
# U users sent any, G of them two or more, T exactly two (a registration
# or a refresh that the registrar challenges once); F and L the first and
# last time,
# 0 when there are none; P the most REGISTERs within any 100 ms (a window
# sliding from each REGISTER on). Then "odd=USER:COUNT" for each user who
# sent other than two, sorted as sort(1) leaves them.
{
  time[NR] = $1
  count[$2]++
  # The window of 100 ms that ends here begins at the oldest REGISTER
  # younger than 100 ms.
  while (time[oldest + 1] <= $1 - 0.1) oldest++
  if (NR - oldest > peak) peak = NR - oldest
}
END {
  for (user in count) {
    users++
    if (count[user] >= 2) full++
    if (count[user] == 2) two++
    else odd = odd " odd=" user ":" count[user]
  }
  printf "users=%d full=%d two=%d first=%s last=%s peak=%d%s\n", users, full, two, NR ? time[1] : 0, NR ? time[NR] : 0, peak, odd
}
