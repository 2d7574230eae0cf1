# Every target first runs scripts/setup, which installs only what is missing.
SHELL := /bin/bash
JOBS := $(shell nproc)
BUILD := build
APP := $(BUILD)/desktop/tavelo
WEB_SOURCES := $(shell find web/src web/static -type f 2>/dev/null) web/package.json web/package-lock.json \
	web/svelte.config.js web/vite.config.ts web/tsconfig.json

.PHONY: all setup build web web-browser desktop desktop-asan run test test-desktop test-web test-e2e test-browser test-servers bench mirror-model test-many servers clean fuzz test-fuzz

all: build

setup:
	@scripts/setup

# The desktop build of the web client: the shell embeds web/build.
web/build/index.html: $(WEB_SOURCES) web/node_modules/.package-lock.json
	cd web && npm run build --silent
web/node_modules/.package-lock.json: web/package-lock.json
	@scripts/setup

web: setup web/build/index.html

# The same client built for ordinary browsers.
web/build-browser/index.html: $(WEB_SOURCES) web/node_modules/.package-lock.json
	cd web && npm run build:browser --silent

web-browser: setup web/build-browser/index.html

desktop: web
	cmake -S desktop -B $(BUILD)/desktop -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(BUILD)/desktop -j$(JOBS)

# The sanitizer build (ASan + UBSan) is also the fuzzer's: clang, every file instrumented for
# libFuzzer too, line tables only, no benchmarks; one compile of everything serves both.
ASAN_BUILD := $(BUILD)/desktop-asan

desktop-asan: web
	cmake -S desktop -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DTAVELO_FUZZ=ON -DTAVELO_BENCH=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 > /dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)

build: desktop

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
		echo "make run: no display (DISPLAY is not set); the app needs a graphical session."; \
		echo "Everything is built: start $(APP) from a desktop session."; \
		exit 1; \
	fi
	$(APP)

test: test-desktop test-fuzz test-web test-servers test-e2e test-browser

test-desktop: desktop desktop-asan
	cd $(BUILD)/desktop && ctest --output-on-failure -j$(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS)

# The type check and lint each keep one core busy, so they run side by side.
test-web: web
	cd web && { npm run --silent check & check=$$!; npm run --silent lint; lint=$$?; wait $$check && exit $$lint; }
	cd web && npm test --silent -- --maxWorkers=$(JOBS)

# The bridge fuzzer (clang, libFuzzer, ASan + UBSan) in the sanitizer build: every
# seed of desktop/fuzz/corpus once, then new inputs for FUZZ_SECONDS.
FUZZ_SECONDS ?= 600
fuzz: desktop-asan
	desktop/fuzz/run $(ASAN_BUILD)/fuzz/tavelo_fuzz $(FUZZ_SECONDS) $(ASAN_BUILD)/fuzz-work

test-fuzz: FUZZ_SECONDS = 30
test-fuzz: fuzz

# The development account server and relay that the other suites run against.
test-servers: setup
	cd dev/servers && npm test --silent -- --test-concurrency=$(JOBS)

test-e2e: desktop web-browser
	desktop/tests/e2e/run

# As in desktop/tests/e2e/run, the time limit is for each file as a whole.
test-browser: web-browser
	cd web && node --test --test-concurrency=1 --test-timeout=600000 e2e/

bench: build
	bench/run

# The long form of the mirror's model test: many seeded runs of typing, other programs' writes
# and restarts; prints runs, operations, markers and markers lost.
MIRROR_MODEL_RUNS ?= 300
mirror-model: desktop
	MIRROR_MODEL_RUNS=$(MIRROR_MODEL_RUNS) $(BUILD)/desktop/tests/tavelo_mirror_tests --gtest_filter='MirrorModel.*'

# The long form of the many-notes start: 7,000 notes seeded over several runs of the app.
MANY_NOTES ?= 7000
test-many: desktop
	TAVELO_MANY_NOTES=$(MANY_NOTES) desktop/tests/e2e/run many-notes.test.mjs

servers: web-browser
	dev/servers/start

clean:
	rm -rf $(BUILD) web/build web/build-browser web/.svelte-kit
