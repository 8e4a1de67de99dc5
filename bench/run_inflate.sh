#!/usr/bin/env bash
# inflate_bench pinned to one core, natively (libKelo.so against zlib and
# libdeflate) and then through Kelo.dll under Wine (against the 32-bit mingw
# zlib), in one run each. Arguments go to both programs (files, --rounds,
# --big, --case); absolute file paths reach the Windows one through Z:.
#   KELO_BENCH_CPU   the core to pin to (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cpu=${KELO_BENCH_CPU:-2}

taskset -c "$cpu" build/bin/inflate_bench "$@"

if [ -x build-win/bin/inflate_bench.exe ]; then
  windows_args=()
  for arg in "$@"; do
    if [ "${arg#/}" != "$arg" ] && [ -e "$arg" ]; then arg="Z:$arg"; fi
    windows_args+=("$arg")
  done
  export WINEPREFIX=$root/build-win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1
  echo
  taskset -c "$cpu" wine build-win/bin/inflate_bench.exe "${windows_args[@]}"
fi
