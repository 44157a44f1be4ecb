#!/usr/bin/env bash
# Shared set-up of run.sh and test.sh: installs the Debian packages the build needs and the ones
# given as arguments (only when one is missing), then configures and builds the tree incrementally
# with CMake and Ninja.
# Usage: [BUILD_TARGET="TARGET..."] scripts/setup.sh [PACKAGE...]   (every target when none given)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake ninja-build g++ pkg-config ccache
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libgrpc++-dev protobuf-compiler-grpc
  libre2-dev libssl-dev libcurl4-openssl-dev libabsl-dev zlib1g-dev
  libfyaml-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev openssl ca-certificates
  libyaml-dev  # the program's: request documents' nesting bound; the tests' other YAML writer
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

build_dir="$root/build"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >&2
fi
jobs=$(nproc 2>/dev/null || echo 4)
targets=()
if [ -n "${BUILD_TARGET:-}" ]; then
  read -r -a targets <<< "$BUILD_TARGET"
  targets=(--target "${targets[@]}")
fi
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}" >&2
