#!/usr/bin/env bash
# Boots the boot image under QEMU with the serial console on this terminal,
# with the busybox shell's initial RAM disk when the build made one
# (INITRD= names another, INITRD=none boots without).
# Ctrl-A x leaves QEMU.
set -euo pipefail
build=${1:-build}
initrd=${INITRD:-$build/initramfs-shell.cpio.gz}
initrd_args=()
[ "$initrd" != none ] && [ -f "$initrd" ] && initrd_args=(-initrd "$initrd")
exec qemu-system-x86_64 -machine pc -cpu "${CPU:-qemu64}" -m "${MEMORY:-512M}" \
  -display none -vga none -serial mon:stdio -no-reboot \
  -kernel "$build/zippet" "${initrd_args[@]}" \
  -append "earlyprintk=serial,ttyS0,115200 console=ttyS0 ${APPEND:-}" \
  ${QEMU_ARGS:-}
