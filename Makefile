# Front door:
#   make run    set up, build, start the local stand-in and run the counter
#   make test   set up, build and run every test suite ("N passed, N failed" at the end)
#   make bench  benchmarks (figures only; nothing asserted)
#   make package  a signed release and its update feed (VERSION=, KEY=, OUT=, URL=: scripts/package.sh)
#   make fuzz   the libFuzzer targets, FUZZ_SECONDS each (default 300)
SHELL := /bin/bash
BUILD_DIR ?= build
JOBS ?= 2

.PHONY: all setup ui native build run test phase-log bench package fuzz clean standin-start standin-stop

all: build

# scripts/phase.sh times a step when HALVO_PHASE_LOG names a file (make test), and only runs it otherwise.
setup:
	@scripts/phase.sh "setup (Debian and npm packages)" scripts/setup.sh

ui: setup
	@scripts/phase.sh "counter UI build (vite)" npx vite build --config ui/vite.config.ts --logLevel warn

native: setup ui
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@scripts/phase.sh "native build" cmake --build $(BUILD_DIR) -j $(JOBS)

build: native

run: build
	@scripts/run-counter.sh $(BUILD_DIR)

# Every phase of the run is timed, the build's too: the times are printed before the closing line.
test: export HALVO_PHASE_LOG = $(abspath $(BUILD_DIR))/phase-times.txt
test: phase-log build
	@scripts/run-tests.sh

phase-log:
	@mkdir -p $(BUILD_DIR) && : > $(HALVO_PHASE_LOG)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target halvo_benchmarks
	@scripts/run-bench.sh

package: build
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/package.sh

FUZZ_SECONDS ?= 300
fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

standin-start: setup
	backoffice-dev/ctl.sh start

standin-stop:
	backoffice-dev/ctl.sh stop

clean:
	rm -rf $(BUILD_DIR) ui/dist
