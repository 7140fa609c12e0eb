# Entry points for people and CI. Each target installs what is missing first.
JOBS ?= $(shell nproc)
APP := build/dev/bin/qira-morvik-vpn

.PHONY: all deps build release package asan tsan run dev test bench fuzz format clean screenshots

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The Debian package of the release build: build/qira-morvik-vpn_<version>_<arch>.deb.
package: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target deb

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target qm_tsan_tests

# Builds, then starts the client against the local service and core-helper stand-ins.
run: build
	@scripts/run.sh

# The client in the same window, with the UI served by Vite's dev server (hot reload).
dev: build
	@scripts/run.sh --dev

test:
	@scripts/run-tests.sh

# A PNG of every route and overlay into build/screenshots/ (real window, service stand-in).
screenshots: build
	@scripts/screenshots.sh

# Every benchmark against the release build; the footprint one signs in through the development
# build (automation exists only there), so both are built.
bench:
	@scripts/install-deps.sh --bench
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@scripts/run-bench.sh build/release

fuzz: deps
	@scripts/run-fuzz.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
