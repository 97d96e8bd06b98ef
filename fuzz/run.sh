#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan into
# build-fuzz/ and runs each for FUZZ_SECONDS (default 60), starting from
# its seeds in fuzz/corpus/<target>/. New inputs go to a scratch corpus,
# crashes to a scratch artifact folder that is printed at the end; the exit
# status is non-zero when any target crashed. A crash, once understood,
# belongs in fuzz/regressions/<target>/, which the test suite replays.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
BUILD=${FUZZ_BUILD:-build-fuzz}
TARGETS=(create requests ctrl_event)

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSIPCALL_FUZZ=ON -DSIPCALL_SANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]/%/_fuzzer}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sipcall-fuzz-XXXXXX")
summary=()
failed=0
for target in "${TARGETS[@]}"; do
  mkdir -p "$scratch/$target/corpus" "$scratch/$target/artifacts"
  log="$scratch/$target/log"
  echo "== $target: ${FUZZ_SECONDS}s"
  status=0
  # The scratch corpus comes first: libFuzzer writes new inputs there and
  # only reads the seeds.
  "$BUILD/bin/${target}_fuzzer" -max_total_time="$FUZZ_SECONDS" -max_len=512 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$scratch/$target/artifacts/" \
    "$scratch/$target/corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [ "$status" -eq 0 ]; then
    summary+=("$target: ok, ${runs:-?} runs, ${coverage:-cov: ?}")
  else
    failed=1
    tail -40 "$log"
    summary+=("$target: FAILED (status $status), artifacts in $scratch/$target/artifacts: $(ls "$scratch/$target/artifacts" | tr '\n' ' ')")
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -eq 0 ]; then
  rm -rf "$scratch"
else
  echo "logs and artifacts kept in $scratch"
fi
exit "$failed"
