# Sums a callgrind profile's exclusive cost (its first event, Ir) per
# object file and prints "COST OBJECT" lines. The cost line after a
# calls= line is the callee's inclusive cost and is skipped; names may be
# compressed as "(id) name" on first use and "(id)" afterwards.
function object_name(field,    id) {
  if (match(field, /^\([0-9]+\)/)) {
    id = substr(field, 1, RLENGTH)
    if (length(field) > RLENGTH) names[id] = substr(field, RLENGTH + 2)
    return names[id]
  }
  return field
}
/^ob=/ { current = object_name(substr($0, 4)); next }
/^cob=/ { object_name(substr($0, 5)); next }
/^calls=/ { skip = 1; next }
/^[0-9+*-]/ {
  if (skip) { skip = 0; next }
  cost[current] += $2
  next
}
END { for (object in cost) if (cost[object] > 0) printf "%.0f %s\n", cost[object], object }
