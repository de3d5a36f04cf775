#!/usr/bin/env bash
# Runs a program under the thread tracer and draws its timeline: the half of
# tools/trace that comes once the program and the tracer are built, and
# speaks as tools/trace.
#
#   trace/run_traced.sh --tracer LIB --out DIR [--python PYTHON] [--corner TEXT] PROGRAM [ARGS...]
#
# Into DIR (made when missing) go NAME.trace.json and NAME.png, NAME being
# PROGRAM's file name; PYTHON (default /usr/bin/python3) draws them with
# trace_view.py, beside this script. What the program prints goes through
# untouched, and its exit status is this command's, unless the program
# succeeded and no timeline could be made (then 1); what this command says
# itself goes to standard error.
#
# A program that fails, or that starts no worker, leaves nothing to draw:
# this says so in one line, writes nothing into DIR and exits with the
# program's status.
set -euo pipefail

usage() {
  echo "usage: trace/run_traced.sh --tracer LIB --out DIR [--python PYTHON] [--corner TEXT] PROGRAM [ARGS...]" >&2
  exit 2
}
tracer=
out=
python=/usr/bin/python3
corner=
while [ $# -gt 0 ]; do
  case $1 in
    --tracer) [ $# -ge 2 ] || usage; tracer=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --python) [ $# -ge 2 ] || usage; python=$2; shift 2 ;;
    --corner) [ $# -ge 2 ] || usage; corner=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$tracer" ] && [ -n "$out" ] && [ $# -ge 1 ] || usage
program=$1
shift
name=${program##*/}
shown=("$name" "$@")
here=$(dirname "$0")

mkdir -p "$out"
raw=$out/$name.events
rm -f "$raw"

status=0
THREAD_TRACE_FILE=$raw LD_PRELOAD="$tracer${LD_PRELOAD:+ $LD_PRELOAD}" "$program" "$@" || status=$?

if [ "$status" -ne 0 ]; then
  rm -f "$raw"
  echo "tools/trace: ${shown[*]} exited with status $status; nothing drawn" >&2
  exit "$status"
fi
if [ -f "$raw" ] && ! grep -q '^run ' "$raw"; then
  rm -f "$raw"
  echo "tools/trace: ${shown[*]} started no worker; nothing drawn" >&2
  exit 0
fi
# The program succeeded from here on.
if [ ! -f "$raw" ]; then
  echo "tools/trace: the tracer wrote no record of ${shown[*]} (a program that ends by _exit leaves none)" >&2
  exit 1
fi
if ! "$python" "$here/trace_view.py" --raw "$raw" --json "$out/$name.trace.json" --png "$out/$name.png" \
     --corner "${corner:-${shown[*]}}" "${shown[@]}" >&2; then
  echo "tools/trace: could not make the timeline; the tracer's record is in $raw" >&2
  exit 1
fi
rm -f "$raw"
echo "trace: $out/$name.trace.json, $out/$name.png" >&2
