#!/usr/bin/env bash
# Seed inputs of the fuzz targets, made by the standard tools:
# make_seeds.sh OUTDIR PROGRAM REGRESSIONS. OUTDIR gets a small newc archive
# (plain and compressed), each decoder's input behind its selector byte, a
# script line, the head of a real PROGRAM, and the inputs in REGRESSIONS
# that once found faults.
set -euo pipefail
out=$1
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/tree/bin" "$stage/tree/etc"
printf 'hello\n' > "$stage/tree/etc/motd"
ln "$stage/tree/etc/motd" "$stage/tree/etc/again"
ln -s ../etc/motd "$stage/tree/bin/link"
(cd "$stage/tree" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$out/archive.cpio"
gzip -9nc "$out/archive.cpio" > "$out/archive.cpio.gz"
bzip2 -9c "$out/archive.cpio" > "$out/archive.cpio.bz2"
xz --check=crc32 -c "$out/archive.cpio" > "$out/archive.cpio.xz"
# Decoder inputs: selector 0 gzip, 1 bzip2, 2 XZ.
{ printf '\000'; cat "$out/archive.cpio.gz"; } > "$out/decode-gzip"
{ printf '\001'; cat "$out/archive.cpio.bz2"; } > "$out/decode-bzip2"
{ printf '\002'; cat "$out/archive.cpio.xz"; } > "$out/decode-xz"
printf '#!/bin/sh -x  y \n' > "$out/script"
head -c 8192 "$2" > "$out/program-head"
cp "$3"/* "$out/"
