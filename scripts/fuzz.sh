#!/usr/bin/env bash
# Coverage-guided fuzzing of every fuzz target (fuzz/*_fuzz.cpp) with AFL++,
# one target after the other, each starting from its committed corpus.
#
# Usage: scripts/fuzz.sh [minutes]      minutes per target (default 1; "0.5" works)
#
# Environment:
#   LORWICK_FUZZ_TARGETS        targets to run, e.g. "framer json_read" (default: all)
#   LORWICK_FUZZ_TOTAL_MINUTES  cap on the whole run, build included; each
#                               target gets an equal share of what is left
#                               (default: minutes x targets + 20)
#   LORWICK_FUZZ_EXECS          also stop a target once it has run this many
#                               executions (for the release run: 10000000)
#   LORWICK_FUZZ_RESUME=1       continue from the previous run's state in
#                               build/fuzz/out (executions add up)
#   LORWICK_FUZZ_GROW=1         merge inputs that reached new coverage into
#                               fuzz/corpus (minimised with afl-cmin)
#   LORWICK_FUZZ_NICE           niceness of the fuzzers (default 10)
#
# A find is an input that crashes or fails an oracle, or runs past the
# timeout. Each find is minimised with afl-tmin into fuzz/corpus/<target>/ as
# find-<hash> (where the corpus replay test then keeps failing until the fault
# is fixed), and the script exits 1. At the end it prints executions, run
# time, edges and finds per target.
#
# The AFL++ binaries are built in build/fuzz. afl-g++-fast (AFL++'s GCC
# plugin) is used when it works with the installed g++; otherwise the edges
# come from g++'s -fsanitize-coverage=trace-pc (see fuzz/afl_trace_pc.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
start=$(date +%s)

minutes="${1:-1}"
per_target=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60); if (s < 10) s = 10; print s }')
nice_level="${LORWICK_FUZZ_NICE:-10}"
afl_dir=/usr/lib/afl
build="$root/build/fuzz"

for tool in afl-fuzz afl-tmin afl-cmin afl-showmap; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/setup.sh installs afl++)" >&2; exit 2; }
done

if [ -n "${LORWICK_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$LORWICK_FUZZ_TARGETS"
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do
    name="$(basename "$f" _fuzz.cpp)"
    targets+=("$name")
  done
fi
total_cap=$(( ${LORWICK_FUZZ_TOTAL_MINUTES:-$(awk -v s="$per_target" -v n="${#targets[@]}" 'BEGIN { print int(s * n / 60) + 20 }')} * 60 ))

# ---------------------------------------------------------------------------
# The instrumented build.
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe_dir/probe.cpp"
if AFL_QUIET=1 timeout 120 afl-g++-fast -std=c++23 -c "$probe_dir/probe.cpp" -o "$probe_dir/probe.o" \
     >"$probe_dir/probe.log" 2>&1; then
  mode="afl-g++-fast"
  cxx="$(command -v afl-g++-fast)"
  flags="-O2 -g -D_GLIBCXX_ASSERTIONS -DLORWICK_JSON_DEFER_AFTER=4"
  trace_pc=OFF
else
  mode="g++ trace-pc"
  cxx="$(command -v g++)"
  flags="-O2 -g -D_GLIBCXX_ASSERTIONS -DLORWICK_JSON_DEFER_AFTER=4"
  trace_pc=ON
  echo "fuzz: afl-g++-fast does not work here ($(grep -m1 -o 'incompatible versions[^[]*' "$probe_dir/probe.log" || echo "see its output")); using g++ -fsanitize-coverage=trace-pc with AFL++'s runtime"
fi
if [ -f "$build/.mode" ] && [ "$(cat "$build/.mode")" != "$mode" ]; then rm -rf "$build"; fi
mkdir -p "$build/out"
echo "$mode" >"$build/.mode"
timeout 600 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DLORWICK_WERROR=OFF -DLORWICK_TESTS=OFF -DLORWICK_BENCH=OFF \
  -DLORWICK_FUZZ=ON -DLORWICK_FUZZ_ENGINE=afl -DLORWICK_FUZZ_TRACE_PC="$trace_pc" \
  -DLORWICK_AFL_DIR="$afl_dir" >/dev/null
bin_targets=()
for t in "${targets[@]}"; do bin_targets+=("${t}_fuzz"); done
AFL_QUIET=1 timeout 1800 nice -n "$nice_level" cmake --build "$build" -j2 --target "${bin_targets[@]}" >/dev/null

# ---------------------------------------------------------------------------
# Fuzzing, one target at a time.
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_FAST_CAL=1 AFL_QUIET=1

stat_of() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$2"; }

declare -a report
finds_total=0
left=${#targets[@]}
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  corpus="$root/fuzz/corpus/$t"
  out="$build/out/$t"
  elapsed=$(( $(date +%s) - start ))
  share=$(( (total_cap - elapsed) / left ))
  left=$(( left - 1 ))
  secs=$(( per_target < share ? per_target : share ))
  if [ "$secs" -lt 5 ]; then
    echo "fuzz: $t skipped, the time cap is used up" >&2
    report+=("$(printf '%-14s %12s %8s %9s %7s %6s' "$t" - - - - skipped)")
    continue
  fi

  args=(-o "$out" -V "$secs" -t 10000 -m none)
  if [ "${LORWICK_FUZZ_RESUME:-}" = "1" ] && [ -f "$out/default/fuzzer_stats" ]; then
    args+=(-i -)
  else
    rm -rf "$out"
    args+=(-i "$corpus")
  fi
  [ -n "${LORWICK_FUZZ_EXECS:-}" ] && args+=(-E "$LORWICK_FUZZ_EXECS")
  case "$t" in
    log_quote|note_id) ;;
    *) args+=(-x "$root/fuzz/dict/json.dict") ;;
  esac

  echo "fuzz: $t for up to ${secs}s ($mode)"
  # -V ends the run; the outer timeout only guards against a stuck fuzzer.
  timeout -k 10 $(( secs + 120 )) nice -n "$nice_level" afl-fuzz "${args[@]}" -- "$bin" \
    >"$build/$t.log" 2>&1 || { echo "fuzz: afl-fuzz failed on $t:" >&2; tail -20 "$build/$t.log" >&2; exit 2; }

  stats="$out/default/fuzzer_stats"
  execs=$(stat_of execs_done "$stats")
  run_time=$(stat_of run_time "$stats")
  edges=$(stat_of edges_found "$stats")
  finds=0
  for dir in crashes hangs; do
    for f in "$out/default/$dir"/id:*; do
      [ -e "$f" ] || continue
      finds=$(( finds + 1 ))
      min="$probe_dir/min"
      if ! timeout 300 afl-tmin -i "$f" -o "$min" -t 10000 -m none -- "$bin" >/dev/null 2>&1; then
        cp "$f" "$min"
      fi
      name="find-$(sha1sum "$min" | cut -c1-12)"
      cp "$min" "$corpus/$name"
      echo "fuzz: FIND in $t ($dir): fuzz/corpus/$t/$name" >&2
      timeout 60 "$bin" "$corpus/$name" 2>&1 | grep -m3 -v '^replay:' >&2 || true
    done
  done
  finds_total=$(( finds_total + finds ))

  if [ "${LORWICK_FUZZ_GROW:-}" = "1" ] && [ "$finds" -eq 0 ]; then
    # Inputs that reached new edges, minimised together with the corpus (by
    # edges alone, not hit counts, which keeps the corpus small);
    # what afl-cmin keeps of them joins the corpus.
    # (afl-cmin refuses to work under /tmp.)
    merged="$build/merge-$t"
    rm -rf "$merged"
    mkdir -p "$merged/in"
    cp "$corpus"/* "$merged/in/"
    for f in "$out/default/queue"/id:*; do
      [ -e "$f" ] || continue
      # Large inputs would slow the replay under the sanitizers for little.
      [ "$(wc -c <"$f")" -le 65536 ] || continue
      cp "$f" "$merged/in/queue-$(sha1sum "$f" | cut -c1-12)"
    done
    if timeout 900 nice -n "$nice_level" afl-cmin -e -i "$merged/in" -o "$merged/out" -t 10000 -m none \
         -- "$bin" >"$build/$t.cmin.log" 2>&1; then
      added=0
      for f in "$merged/out"/queue-*; do
        [ -e "$f" ] || continue
        cp "$f" "$corpus/cov-${f##*/queue-}"
        added=$(( added + 1 ))
      done
      echo "fuzz: $t: $added inputs with new coverage joined the corpus"
      rm -rf "$merged"
    else
      echo "fuzz: afl-cmin failed on $t (see $build/$t.cmin.log); corpus unchanged" >&2
    fi
  fi
  report+=("$(printf '%-14s %12s %8s %9s %7s %6s' "$t" "$execs" "${run_time}s" \
    "$(( execs / (run_time > 0 ? run_time : 1) ))" "$edges" "$finds")")
done

echo
printf '%-14s %12s %8s %9s %7s %6s\n' target executions time execs/s edges finds
printf '%s\n' "${report[@]}"
echo "fuzz: coverage by $mode; total $(( $(date +%s) - start ))s"
if [ "$finds_total" -gt 0 ]; then
  echo "fuzz: $finds_total find(s); their minimised inputs are in fuzz/corpus" >&2
  exit 1
fi
