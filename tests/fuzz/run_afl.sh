#!/usr/bin/env bash
# Coverage-guided runs: afl-fuzz on each target of a fuzz build (preset "fuzz"), starting from
# the committed seeds in tests/fuzz/corpus/<target>. Fails when a run records a crash (the
# crashing inputs are replayed to show the sanitizer's report) or when afl-fuzz itself fails.
# Hangs are reported but never fail the run: whether an input passes the time limit depends
# on the machine's load.
#
# Usage: tests/fuzz/run_afl.sh <build dir> <seconds per target> [target ...]
#   VX_FUZZ_OUT=<dir> keeps the findings there (default: a temporary directory, removed).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=$1
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi

out=${VX_FUZZ_OUT:-}
if [ -z "$out" ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"

# Runs inside CI and next to other work: no screen, no CPU binding, no demands on the system's
# CPU governor or core dump settings. The sanitizers abort so that afl-fuzz sees a crash.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_FAST_CAL=1 AFL_NO_CRASH_README=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

status=0
for t in "${targets[@]}"; do
  bin="$build/${t}_fuzz"
  [ -x "$bin" ] || { echo "missing fuzz target $bin" >&2; exit 1; }
  [ -d "$here/corpus/$t" ] || { echo "no seeds for $t in $here/corpus/$t" >&2; exit 1; }
  rm -rf "${out:?}/$t"
  # -t: a generous limit, and "+" skips seeds that pass it instead of giving up.
  if ! afl-fuzz -i "$here/corpus/$t" -o "$out/$t" -V "$seconds" -t 20000+ -m none \
      -- "$bin" >"$out/$t.log" 2>&1; then
    echo "afl-fuzz failed for $t:" >&2
    tail -20 "$out/$t.log" >&2
    status=1
    continue
  fi
  stats="$out/$t/default/fuzzer_stats"
  field() { sed -n "s/^$1 *: *//p" "$stats"; }
  printf '%-18s %10s execs  %6s edges (%s)  %s crashes  %s hangs\n' "$t" \
    "$(field execs_done)" "$(field edges_found)" "$(field bitmap_cvg)" \
    "$(field saved_crashes)" "$(field saved_hangs)"
  shopt -s nullglob
  crashes=("$out/$t"/default/crashes/id:*)
  shopt -u nullglob
  if [ ${#crashes[@]} -gt 0 ]; then
    status=1
    for c in "${crashes[@]}"; do
      echo "crash in $t: $(basename "$c")" >&2
      od -An -tx1 -N 512 "$c" >&2
      ASAN_OPTIONS=symbolize=1 "$bin" "$c" 2>&1 | tail -30 >&2 || true
    done
  fi
done
exit $status
