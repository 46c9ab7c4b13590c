#!/usr/bin/env bash
# Short fuzz runs for CI: the committed seeds (tests/fuzz/corpus) and seeds made by real tools
# at run time, then mutated inputs.
# Usage: tests/fuzz/run_short.sh <build dir> [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=$1
runs=${2:-20000}
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
cp -r "$here"/corpus/. "$seeds"/
mkdir -p "$seeds"/{public_key,private_key,known_hosts,target,kex_reply,private_key_body,transport_stream}
for t in ed25519 ecdsa rsa; do
  ssh-keygen -q -t "$t" -N '' -C '' -f "$seeds/k_$t" </dev/null
  cp "$seeds/k_$t" "$seeds/private_key/$t"
  awk '{print $2}' "$seeds/k_$t.pub" | base64 -d > "$seeds/public_key/$t"
  printf 'host.example,10.0.0.%s %s\n' "${#t}" "$(cat "$seeds/k_$t.pub")" > "$seeds/known_hosts/$t"
done
ssh-keygen -q -t ed25519 -N secret -C '' -f "$seeds/private_key/enc" </dev/null
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C '' -f "$seeds/private_key/pem" </dev/null
ssh-keygen -q -s "$seeds/k_ed25519" -h -I host -n host.example "$seeds/k_ecdsa.pub"
awk '{print $2}' "$seeds/k_ecdsa-cert.pub" | base64 -d > "$seeds/public_key/cert"
printf '@cert-authority *.example %s\n@revoked * %s\n|1|c2FsdA==|aGFzaA== ssh-ed25519 AAAA\n' \
  "$(cat "$seeds/k_ed25519.pub")" "$(cat "$seeds/k_rsa.pub")" > "$seeds/known_hosts/markers"
for f in "$seeds/private_key"/*; do
  label=$(head -1 "$f" | sed -e 's/-----BEGIN //' -e 's/-----//')
  case "$label" in
    "OPENSSH PRIVATE KEY") tag='\x00' ;; "RSA PRIVATE KEY") tag='\x01' ;; *) continue ;;
  esac
  { printf "$tag"; sed '1d;$d' "$f" | base64 -d; } > "$seeds/private_key_body/$(basename "$f")"
done
printf 'root@10.0.0.2:22' > "$seeds/target/plain"
printf -- '-port\0000x16\0-user=bob\0[::1]:2200' > "$seeds/target/flags"
shopt -s nullglob
for dir in "$seeds"/*/; do
  name=$(basename "$dir")
  bin="$build/${name}_fuzz"
  [ -x "$bin" ] || { echo "missing fuzz target $bin" >&2; exit 1; }
  "$bin" -runs="$runs" "$dir"*
done
