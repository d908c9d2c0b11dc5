#!/usr/bin/env bash
# Runs every test of a build: once, then the ones that failed once more.
# Guests under emulation on a loaded machine now and then miss a deadline
# that a second run meets, so a test counts as failed only when it fails
# twice; but every test that needed its second run is named, since each is
# a test to mend or a fault it shows.
# Usage: run-tests.sh BUILD-DIR JOBS [ctest arguments...]
set -uo pipefail
build=$1
jobs=$2
shift 2
cd "$build"

ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
first=$?
total=$(ctest -N "$@" | sed -n 's/^Total Tests: //p')
failed_log=Testing/Temporary/LastTestsFailed.log
if [ "$first" -eq 0 ] || [ ! -s "$failed_log" ]; then
	echo "tests: $total passed, 0 failed"
	exit "$first"
fi

mapfile -t again < <(cut -d: -f2- "$failed_log")
echo
echo "Failed once, run again: ${again[*]}"
ctest --output-on-failure -j "$jobs" --timeout 600 --rerun-failed
second=$?
mapfile -t still < <([ "$second" -eq 0 ] || cut -d: -f2- "$failed_log")
echo
for name in "${again[@]}"; do
	if [[ " ${still[*]} " == *" $name "* ]]; then
		echo "FAILED twice: $name"
	else
		echo "needed a second run: $name"
	fi
done
echo "tests: $((total - ${#still[@]})) passed, ${#still[@]} failed"
exit "$second"
