# The two commands of the README, and a few conveniences.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench fuzz clean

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

# The system-call fuzzer's guest case with a longer budget (seconds per
# identity) and a seed of one's choosing; FUZZ_ONLY=<child> runs one child
# alone and prints its calls.
FUZZ_SEED ?= $(shell date +%s)
FUZZ_SECONDS ?= 300
fuzz: build
	@python3 tests/guest/cases/fuzz.py --build $(BUILD) --seed $(FUZZ_SEED) --seconds $(FUZZ_SECONDS) \
		$(if $(FUZZ_ONLY),--only $(FUZZ_ONLY) -v)

clean:
	rm -rf $(BUILD)
