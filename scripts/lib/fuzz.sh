# The bounded random runs, shared by scripts/test and scripts/soak: every
# libFuzzer target of the fuzz build, and the differential checks of the
# debug build (ASan+UBSan). Each run writes its log under build/fuzz/runs;
# a failure prints the end of its log and where the input or the seed is.
# Sourced after `cd` to the source tree.

# The fuzz targets, fuzz_NAME each, and what each is given besides its
# corpus folders. To add a target, add its name here (and options below).
fuzz_targets=(load roundtrip codec encode cli pictures pixbuf)

fuzz_options() {
  local target=$1
  case $target in
    load | codec | pixbuf) echo "-max_len=8192 -dict=fuzz/img.dict" ;;
    pictures) echo "-max_len=64" ;; # the picture's description; the picture itself is made from it
    *) echo "-max_len=8192" ;;
  esac
}

differential_checks=(encoder decoder deflate palette line_coder planner planes colour_encoder)

runs=build/fuzz/runs

# run_fuzz TARGET SECONDS: one target for SECONDS (0: its corpus once);
# its exit status in $runs/TARGET.status.
run_fuzz() {
  local target=$1 seconds=$2 corpus=$runs/corpus/$1 # grows from run to run; the seeds are rebuilt
  mkdir -p "$corpus" "$runs/artifacts"
  local options=(-timeout=60 -print_final_stats=1 "-artifact_prefix=$runs/artifacts/$target-")
  read -r -a extra <<<"$(fuzz_options "$target")"
  options+=("${extra[@]}")
  if [ "$seconds" -gt 0 ]; then
    options+=("-max_total_time=$seconds")
  else
    options+=(-runs=0)
  fi
  local status=0
  "build/fuzz/fuzz/fuzz_$target" "${options[@]}" "$corpus" "build/fuzz/fuzz/seeds/$target" \
    >"$runs/$target.log" 2>&1 || status=$?
  echo "$status" >"$runs/$target.status"
}

# run_differential CHECK SECONDS: random seeds for SECONDS (0: the quick pass).
run_differential() {
  local check=$1 seconds=$2 mode=(--quick) status=0
  [ "$seconds" -gt 0 ] && mode=(--seconds "$seconds")
  build/debug/tests/differential/differential_checks "$check" "${mode[@]}" \
    >"$runs/differential-$check.log" 2>&1 || status=$?
  echo "$status" >"$runs/differential-$check.status"
}

# run_parallel JOBS COMMAND...: runs the commands (each one string of words)
# at most JOBS at a time, and waits for all of them.
run_parallel() {
  local jobs=$1 running=0 command
  shift
  for command in "$@"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    $command &
    running=$((running + 1))
  done
  wait
}

# fuzz_and_check FUZZ_SECONDS CHECK_SECONDS JOBS: every fuzz target for
# FUZZ_SECONDS and every differential check for CHECK_SECONDS, JOBS at a
# time; prints each one's result in a fixed order and fails when any failed.
fuzz_and_check() {
  local seconds=$1 check_seconds=$2 jobs=$3 target check failed=0 commands=()
  mkdir -p "$runs"
  for target in "${fuzz_targets[@]}"; do
    rm -f "$runs/$target.status"
    commands+=("run_fuzz $target $seconds")
  done
  for check in "${differential_checks[@]}"; do
    rm -f "$runs/differential-$check.status"
    commands+=("run_differential $check $check_seconds")
  done
  run_parallel "$jobs" "${commands[@]}"
  for target in "${fuzz_targets[@]}"; do
    echo "-- fuzz_$target (${seconds}s)"
    if [ "$(cat "$runs/$target.status" 2>/dev/null || echo 1)" != 0 ]; then
      tail -n 40 "$runs/$target.log"
      echo "fuzz_$target failed; the input is in $runs/artifacts, the log in $runs/$target.log" >&2
      failed=1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$runs/$target.log" || true
  done
  for check in "${differential_checks[@]}"; do
    echo "-- differential $check (${check_seconds}s)"
    if [ "$(cat "$runs/differential-$check.status" 2>/dev/null || echo 1)" != 0 ]; then
      tail -n 40 "$runs/differential-$check.log"
      echo "differential check $check failed; its seed is in $runs/differential-$check.log" >&2
      failed=1
    else
      tail -n 1 "$runs/differential-$check.log"
    fi
  done
  return "$failed"
}
