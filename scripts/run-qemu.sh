#!/usr/bin/env bash
# Boots the boot image under QEMU with the serial console on this terminal.
# Ctrl-A x leaves QEMU.
set -euo pipefail
build=${1:-build}
exec qemu-system-x86_64 -machine pc -cpu "${CPU:-qemu64}" -m "${MEMORY:-512M}" \
  -display none -vga none -serial mon:stdio -no-reboot \
  -kernel "$build/zippet" \
  -append "earlyprintk=serial,ttyS0,115200 console=ttyS0 ${APPEND:-}" \
  ${QEMU_ARGS:-}
