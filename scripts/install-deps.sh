#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and QEMU runs need.
# Idempotent: does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache python3 clang
  libgtest-dev libgmock-dev libbenchmark-dev
  qemu-system-x86 ovmf seabios swtpm swtpm-tools
  xz-utils liblzma-dev zlib1g-dev cpio mtools dosfstools binutils busybox-static
  acpica-tools python3-pexpect
  coreutils attr procps util-linux stress-ng
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
