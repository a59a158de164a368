#!/usr/bin/env bash
# Every benchmark once, briefly, so that none of them rots unseen: each must run to its end and
# report no error. Its figures mean nothing here and are not looked at.
# Usage: bench/smoke.sh BUILD-DIR [visa]    (visa: the VISA benchmark alone, with Debian 13's
#                                            pyvisa on PYTHONPATH)
set -uo pipefail
build=$1 here=$(cd "$(dirname "$0")" && pwd)
failed=0
# NAME COMMAND...: runs it; a non-zero status or an error in its output fails the smoke run.
run() {
  local name=$1 out status
  shift
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || grep -qE "ERROR OCCURRED|Traceback|SkipWithError" <<<"$out"; then
    echo "FAIL: $name (status $status):" >&2
    tail -20 <<<"$out" >&2
    failed=1
  else
    echo "ran: $name"
  fi
}
if [ "${2:-}" = visa ]; then
  REPEATS=20 run "visa_benchmark" /usr/bin/python3 "$here/visa_benchmark.py" "$build/ondix1-virtual" "$build/ondix1ctl"
  exit $failed
fi
run "exchange_benchmark" "$build/bench/exchange_benchmark" --benchmark_min_time=0.01
run "scpi_benchmark" "$build/ondix1-virtual" -- "$build/bench/scpi_benchmark" "$build/ondix1ctl" --benchmark_min_time=0.01
run "gateway_scaling" "$build/bench/gateway_scaling" 0.2
RUNS=2 POINTS=50 LATE_POINTS=20 run "cli_benchmark.sh" "$here/cli_benchmark.sh" "$build"
run "gateway_benchmark.py" /usr/bin/python3 "$here/gateway_benchmark.py" "$build/ondix1-virtual" "$build/ondix1ctl" 0.2
if [ -x "$build/ondix1-tango" ] && [ -x /usr/lib/tango/TangoTest ]; then
  CALLS=20 run "tango_benchmark.py" /usr/bin/python3 "$here/tango_benchmark.py" "$build" 1
fi
exit $failed
