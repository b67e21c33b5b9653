#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the package (cpack -G DEB: dpkg-dev
# for its library dependencies, file; man-db for the test of the manual page) need. Idempotent and quiet:
# packages already present are not fetched again.
set -euo pipefail
need=(g++ cmake make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
      libcli11-dev nlohmann-json3-dev s-nail
      python3 python3-aiosmtpd swaks curl procps iproute2 clang dpkg-dev file man-db util-linux systemd)
# clang's fuzzer runtime, for the libFuzzer smoke run; its package name carries clang's version.
clang_rt="libclang-rt-14-dev"
missing=()
for p in "${need[@]}" "$clang_rt"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
