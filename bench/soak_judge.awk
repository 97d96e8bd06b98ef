# Judges one runner's transcript (--no-timestamps) as it streams by, with
# the soak's own marker lines mixed in by soak.sh:
#   soak: tick   a quarter second has passed: write the counts to `progress`
#   soak: away   the service is about to give up its name
#   soak: back   the service owns its name again
# A press ABORTED with "vevo not started" has a cause while the service is
# away, and after it came back (or after the start) until the instance has
# seen it: until its first DONE, for at most `grace_ticks` ticks. Any other
# ABORTED has none. The first fault goes to `fault`; the counts go to
# `result` at the end of the transcript.
# Variables: progress, fault, result, grace_ticks.

BEGIN {
  away = 0; seen = 0; since_back = 0
  presses = 0; finals = 0; done = 0; done_errors = 0; caused = 0; uncaused = 0
  destroyed = 0; interrupted = 0; warnings = 0; faulted = 0
}

function report_fault(text) {
  if (faulted) return
  faulted = 1
  print text > fault
  close(fault)
}

$0 == "soak: tick" {
  since_back++
  print presses, finals > progress
  close(progress)
  next
}
$0 == "soak: away" { away = 1; next }
$0 == "soak: back" { away = 0; seen = 0; since_back = 0; next }

/^press [0-9]+$/ { presses++; next }

/^status DONE/ {
  finals++; done++
  if (index($0, " error ") > 0) done_errors++
  if (!away) seen = 1
  next
}

/^status ABORTED/ {
  finals++
  if ($0 ~ / 4: vevo not started$/ && (away || (!seen && since_back <= grace_ticks))) {
    caused++
  } else {
    uncaused++
    report_fault("press " presses " was ABORTED without cause (the service was there): " $0)
  }
  next
}

/^status DESTROYED/ { destroyed++; next }
/^note: interrupted/ { interrupted = 1; next }
/^log (warning|critical|error):/ { warnings++; next }

END {
  # An interrupted run destroys the instance with its last press
  # outstanding: that press's report is DESTROYED instead.
  lacking = presses - finals
  if (lacking > 0 && !(interrupted && lacking == 1 && destroyed == 1))
    report_fault(lacking " of " presses " presses lack their final report (DONE or ABORTED)")
  print presses, finals, done, done_errors, caused, uncaused, destroyed, warnings > result
  close(result)
}
