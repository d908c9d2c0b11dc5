#!/usr/bin/env bash
# Builds a newc initial RAM disk: mkinitramfs.sh OUT COMPRESSOR KIND FILES...
# KIND "tests": the test programs (given as FILES) with the scripts and
# damaged files the guest cases use, /init being the first program, and
# the archive's "cpio -tv" listing as /expected-tree.txt.
# KIND "shell": busybox as /bin/sh with a scripted /init; FILES after
# busybox go to /bin.
# KIND "dynamic": a dynamically linked program as /init (FILES after it go
# to /bin), with the loader and libraries they name copied from this
# machine to the same paths.
set -euo pipefail
out=$1 compress=$2 kind=$3
shift 3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage" # the archive's "." is the root directory: searchable by all
mkdir -p "$stage/bin" "$stage/dev"

case "$kind" in
tests)
	for f in "$@"; do install -m 0755 "$f" "$stage/bin/"; done
	install -m 0755 "$stage/bin/hello" "$stage/init"
	printf '#!/bin/showargs -x  y z \n' > "$stage/script"
	printf '#!/chainA2\n' > "$stage/chainA1"
	printf '#!/chainA3\n' > "$stage/chainA2"
	printf '#!/chainA4\n' > "$stage/chainA3"
	printf '#!/chainA5\n' > "$stage/chainA4"
	printf '#!/bin/showargs\n' > "$stage/chainA5"
	printf '#!/chainA1\n' > "$stage/chainB1"
	chmod 0755 "$stage/script" "$stage"/chain*
	# Not a program: an executable file no handler accepts.
	head -c 64 /dev/zero | tr '\0' '\001' > "$stage/bad-init"
	chmod 0755 "$stage/bad-init"
	;;
shell)
	install -m 0755 "$1" "$stage/bin/busybox"
	shift
	for f in "$@"; do install -m 0755 "$f" "$stage/bin/"; done
	ln -s busybox "$stage/bin/sh"
	mkdir -p "$stage/dev/pts"
	cat > "$stage/init" <<'INIT'
#!/bin/sh
/bin/busybox mkdir -p /proc /sys /tmp
/bin/busybox mount -t devpts devpts /dev/pts
/bin/busybox mount -t proc proc /proc
/bin/busybox mknod /dev/ptmx c 5 2 && /bin/busybox chmod 666 /dev/ptmx
echo "Tarvo: /init running under busybox sh (pid $$)"
/bin/busybox --install -s /bin
echo "Tarvo: starting an interactive shell"
# The serial line itself (not /dev/console) becomes the session's
# controlling terminal, and the shell runs as a child: job control needs
# both (a group whose only outside parent is the first process counts as
# orphaned, and stop signals do not stop it).
/bin/busybox mknod /dev/ttyS0 c 4 64
exec </dev/ttyS0 >/dev/ttyS0 2>&1
/bin/sh
exit $?
INIT
	chmod 0755 "$stage/init"
	;;
dynamic)
	install -m 0755 "$1" "$stage/init"
	for f in "${@:2}"; do install -m 0755 "$f" "$stage/bin/"; done
	for lib in $(ldd "$@" | grep -o '/[^ ]*' | grep -v ':$' | sort -u); do
		mkdir -p "$stage$(dirname "$lib")"
		cp -L "$lib" "$stage$lib"
	done
	;;
*)
	echo "unknown kind $kind" >&2
	exit 1
	;;
esac

pack() { (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet); }
# Device nodes need no privilege in an archive: for the tests they are
# written into cpio's stream before its trailer, with numbers that take
# both the old and the wide device encodings.
add_device_nodes() {
	python3 -c '
import sys
data = sys.stdin.buffer.read()
trailer = data.rfind(b"070701", 0, data.rfind(b"TRAILER!!!"))
def entry(ino, mode, major, minor, name):
	name = name.encode() + b"\0"
	fields = (ino, mode, 0, 0, 1, 0, 0, 0, 0, major, minor, len(name), 0)
	head = b"070701" + b"".join(b"%08X" % f for f in fields) + name
	return head + b"\0" * (-len(head) % 4)
out = data[:trailer]
out += entry(900001, 0o020600, 1, 3, "dev/node-c-small")
out += entry(900002, 0o020640, 259, 65537, "dev/node-c-wide")
out += entry(900003, 0o060600, 8, 1, "dev/node-b")
out += entry(0, 0, 0, 0, "TRAILER!!!")
sys.stdout.buffer.write(out + b"\0" * (-len(out) % 512))
'
}
if [ "$kind" = tests ]; then
	pack() { (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | add_device_nodes; }
	# The archive's own listing, as cpio prints it, for the tree test.
	pack | (cd "$stage" && cpio -tv --quiet) > "$stage/expected-tree.txt"
fi
pack | $compress > "$out"
