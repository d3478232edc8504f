#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  # build
  make cmake ninja-build g++ clang libclang-rt-14-dev
  zlib1g-dev libxxhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests: protoc decodes the protocol-buffer output; the zone files and the Unicode Character
  # Database are read by the time-zone and printable-table tests
  protobuf-compiler
  tzdata
  unicode-data
  procps
  # the layout and lint checks (make format-check, make tidy-check)
  clang-format clang-tidy
  # the README's scrape of the demo
  curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing Debian packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
