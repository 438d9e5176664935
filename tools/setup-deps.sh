#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine: through apt-get when run as
# root, otherwise names the exact packages to install. Arguments name extra tools a
# build needs beyond the usual ones (clang: the lock-annotation check of `make locks`;
# clang-format: the format check of `make format-check`).
set -euo pipefail
need=()
for extra in "$@"; do
  case "$extra" in
    clang) command -v clang++ >/dev/null 2>&1 || need+=(clang) ;;
    clang-format) command -v clang-format >/dev/null 2>&1 || need+=(clang-format) ;;
    *) echo "setup-deps: unknown extra '$extra'" >&2; exit 2 ;;
  esac
done
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v make >/dev/null 2>&1 || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${need[@]}"
else
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get install ${need[*]}" >&2
  exit 1
fi
