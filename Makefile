# Front door:
#   make run    set up, build, start the local stand-in and run the counter
#   make test   set up, build and run every test suite ("N passed, N failed" at the end)
#   make bench  benchmarks (figures only; nothing asserted)
#   make package  a signed release and its update feed (VERSION=, KEY=, OUT=, URL=: scripts/package.sh)
#   make fuzz   the libFuzzer targets, FUZZ_SECONDS each (default 300)
SHELL := /bin/bash
BUILD_DIR ?= build
JOBS ?= 2

.PHONY: all setup ui native build run test bench package fuzz clean standin-start standin-stop

all: build

setup:
	@scripts/setup.sh

ui: setup
	npx vite build --config ui/vite.config.ts --logLevel warn

native: setup ui
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

build: native

run: build
	@scripts/run-counter.sh $(BUILD_DIR)

test: build
	@scripts/run-tests.sh

bench: build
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
