#!/usr/bin/env bash
# Builds a RAM disk of Debian's own dynamically linked programs:
# mkdebian.sh OUT BUSYBOX PROGRAM... -- STATIC...
# Each PROGRAM goes to its own path with the libraries and the loader ldd
# names; busybox (static) is /bin/sh and the other small commands; the
# STATIC test programs go to /bin. /init mounts the pseudo file systems
# and runs /steps, which the guest case adds as a second archive.
set -euo pipefail
out=$1 busybox=$2
shift 2
programs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do programs+=("$1"); shift; done
[ $# -gt 0 ] && shift
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
mkdir -p "$stage/bin" "$stage/dev" "$stage/etc" "$stage/proc" "$stage/sys" "$stage/tmp"

install -m 0755 "$busybox" "$stage/bin/busybox"
ln -s busybox "$stage/bin/sh"
for f in "$@"; do install -m 0755 "$f" "$stage/bin/"; done
for p in "${programs[@]}"; do
	mkdir -p "$stage$(dirname "$p")"
	cp -L "$p" "$stage$p"
done
for lib in $(ldd "${programs[@]}" | grep -o '/[^ ]*' | grep -v ':$' | sort -u); do
	mkdir -p "$stage$(dirname "$lib")"
	cp -L "$lib" "$stage$lib"
done

# The terminal database (a few entries): top reads it even in batch mode.
for t in d/dumb v/vt100; do
	for dir in /lib/terminfo /usr/share/terminfo; do
		if [ -e "$dir/$t" ]; then
			mkdir -p "$stage$dir/$(dirname "$t")"
			cp -L "$dir/$t" "$stage$dir/$t"
		fi
	done
done

# Users and groups the steps name.
cat > "$stage/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
tester:x:1000:1000:Tester:/tmp:/bin/sh
EOF
cat > "$stage/etc/group" <<'EOF'
root:x:0:
ten:x:10:
twenty:x:20:
thirty:x:30:
tester:x:1000:
EOF

cat > "$stage/init" <<'INIT'
#!/bin/sh
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mknod /dev/null c 1 3
/bin/busybox --install -s /bin
echo "debian: steps start"
. /steps
echo "debian: done"
exec /bin/busybox poweroff -f
INIT
chmod 0755 "$stage/init"

(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -9n > "$out"
