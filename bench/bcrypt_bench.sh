#!/usr/bin/env bash
# Unlocking an encrypted OpenSSH key: vexlo-ssh next to `ssh-keygen -y` on the same file,
# whole-process wall time, alternating runs. The key uses bcrypt_pbkdf with ROUNDS rounds
# (ssh-keygen -a). vexlo-ssh reads the passphrase from a pipe, loads the key, then fails to
# connect to a closed loopback port; that failure costs well under a millisecond.
#
# Usage: bench/bcrypt_bench.sh [ROUNDS (64)] [RUNS (7)]   (VX_BIN: the binary to measure)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-64}
runs=${2:-7}
bin=${VX_BIN:-$root/build/linux/vexlo-ssh}
[ -x "$bin" ] || { echo "no binary at $bin (set VX_BIN)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
key=$dir/key
pass="bench passphrase"
ssh-keygen -q -t ed25519 -a "$rounds" -N "$pass" -C '' -f "$key"

# Port 9 (discard) on loopback is closed on any test machine; check that the key was unlocked
# and the run got as far as connecting.
out=$(printf '%s\n' "$pass" | "$bin" -insecure -key "$key" -command true bench@127.0.0.1:9 2>&1 || true)
case "$out" in
  *"Error: connect to 127.0.0.1:9"*) ;;
  *) echo "vexlo-ssh did not get past the key: $out" >&2; exit 1 ;;
esac
ssh-keygen -y -P "$pass" -f "$key" >/dev/null

now() { date +%s.%N; }
vx_times=()
kg_times=()
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  printf '%s\n' "$pass" | "$bin" -insecure -key "$key" -command true bench@127.0.0.1:9 >/dev/null 2>&1 || true
  t1=$(now)
  ssh-keygen -y -P "$pass" -f "$key" >/dev/null
  t2=$(now)
  vx_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  kg_times+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b - a}')")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
minimum() { printf '%s\n' "$@" | sort -g | head -1; }
vx_med=$(median "${vx_times[@]}"); kg_med=$(median "${kg_times[@]}")
vx_min=$(minimum "${vx_times[@]}"); kg_min=$(minimum "${kg_times[@]}")
printf 'bcrypt_pbkdf, %d rounds, %d runs each (seconds, whole process)\n' "$rounds" "$runs"
printf '  %-22s median %.3f  min %.3f\n' "vexlo-ssh" "$vx_med" "$vx_min"
printf '  %-22s median %.3f  min %.3f\n' "ssh-keygen -y" "$kg_med" "$kg_min"
printf '  ratio vexlo-ssh / ssh-keygen (median): %.2f\n' "$(awk -v a="$vx_med" -v b="$kg_med" 'BEGIN {print a / b}')"
