#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need. Quick when everything is already there.
set -euo pipefail

packages=(
  cmake g++ pkg-config ninja-build
  libboost-dev libboost-thread-dev libboost-system-dev libboost-filesystem-dev
  libboost-serialization-dev libboost-date-time-dev libboost-chrono-dev
  libboost-program-options-dev
  libopencv-dev libeigen3-dev libglm-dev libnlopt-dev libnlopt-cxx-dev
  libassimp-dev libzfp-dev libcrypto++-dev libzip-dev zlib1g-dev libdeflate-dev
  libspdlog-dev libfmt-dev libxxhash-dev
  assimp-testmodels opencv-doc visp-images-data libvisp-mbt-dev unzip python3
  libgtest-dev libgmock-dev libbenchmark-dev ccache
  libgl-dev libglu1-mesa-dev libegl-dev libegl-mesa0 libgl1-mesa-dri
  libceres-dev libembree-dev libnanoflann-dev
  libdlib-dev libdlib-data
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
