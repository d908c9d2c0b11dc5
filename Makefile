# The two commands of the README, and a few conveniences.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 > /dev/null

build: configure
	@ninja -C $(BUILD)

run: build
	@scripts/run-qemu.sh $(BUILD)

test: build
	@scripts/run-tests.sh $(BUILD) $(JOBS)

bench: build
	@ninja -C $(BUILD) bench

clean:
	rm -rf $(BUILD)
