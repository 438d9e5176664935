#!/bin/sh
# Runs the fuzz targets of a fuzz build, at most 8 at a time, each from its seeds, its
# checked-in corpus (tools/fuzz/corpus/<target>/, read only) and its own growing
# corpus. Usage:
#   tools/fuzz/run.sh <fuzz build directory> [seconds per target] [target ...]
# Work files go to <build>/fuzz-work/<target>/ (corpus/, crash files, log). With root
# rights every run gets a network namespace of its own (loopback only). Extra libFuzzer
# flags may come in FUZZ_FLAGS (for example FUZZ_FLAGS=-max_len=70000).
set -eu

# One target: run.sh --one <build> <seconds> <target>
corpora=$(cd "$(dirname "$0")" && pwd)/corpus
if [ "${1:-}" = "--one" ]; then
  build=$2 seconds=$3 target=$4
  dir=$build/fuzz-work/$target
  mkdir -p "$dir/corpus"
  cd "$dir"
  # Frame targets take inputs up to 1 MiB, so that the growing receive buffer is reached,
  # and choose inputs to mutate by what they cost too: a megabyte frame runs a hundred
  # times longer than a short one.
  case $target in
    packet_fuzz|connection_fuzz) length="-max_len=1048576 -entropic_scale_per_exec_time=1" ;;
    *) length= ;;
  esac
  set -- "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" $length ${FUZZ_FLAGS:-} corpus \
    "$build/fuzz-work/seeds/$target" "$corpora/$target"
  status=0
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@" > log 2>&1 || status=$?
  else
    "$@" > log 2>&1 || status=$?
  fi
  echo "$target: exit $status, $(grep -o 'stat::number_of_executed_units: [0-9]*' log | cut -d' ' -f2) runs"
  exit 0
fi

build=${1:?usage: run.sh <fuzz build directory> [seconds] [target ...]}
seconds=${2:-180}
[ $# -ge 2 ] && shift 2 || shift $#
build=$(cd "$build" && pwd)
targets=${*:-$(cd "$build/fuzz" && ls | grep '_fuzz$')}
mkdir -p "$build/fuzz-work"
"$build/fuzz/fuzz_seeds" "$build/fuzz-work/seeds"
printf '%s\n' $targets | xargs -P 8 -I{} "$0" --one "$build" "$seconds" {}
