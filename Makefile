# Entry points for people: each installs what it needs, then hands over to
# the CMake presets.
.PHONY: run test check build windows package cross-packages bench clean

# Debian's release architectures besides amd64: one preset each, built with
# Debian's cross compilers and tested under qemu-user; named by the table of
# the cross toolchain.
CROSS_ARCHITECTURES := $(shell sed -n 's/^set.nivor_cross_\([a-z0-9]*\) .*/\1/p' cmake/toolchain-linux-cross.cmake)

# nivor alone, from what building it needs: the tests and their tools come
# with `make check`.
run: build
	./build/program/nivor localhost; echo "exit status: $$?"

build:
	tools/install-deps.sh program
	cmake --preset program
	cmake --build --preset program

# The quick loop: the unit suites and the fuzzer's first inputs replayed,
# against the release build (which `make check` builds on).
test:
	tools/install-deps.sh test
	cmake --workflow --preset unit

# Every preset's workflow (configure, build, test), each preset built while
# the one before it is tested (tools/check.sh), with the time of each step.
check:
	@started=$$(date +%s); tools/install-deps.sh all; echo "== install-deps: $$(( $$(date +%s) - started )) s"
	@tools/check.sh release sanitize fuzz windows $(CROSS_ARCHITECTURES)

windows:
	tools/install-deps.sh windows
	cmake --preset windows
	cmake --build --preset windows

# The Debian package of nivor and the zip of NIVOR.EXE, into build/packages.
package: build windows
	tools/install-deps.sh package
	cd build/program && cpack -B ../packages
	cd build/windows && cpack -B ../packages

# The Debian package for each of the other architectures, into build/packages.
cross-packages:
	tools/install-deps.sh cross
	for architecture in $(CROSS_ARCHITECTURES); do \
	  cmake --preset $$architecture && cmake --build --preset $$architecture && \
	  (cd build/$$architecture && cpack -B ../packages) || exit 1; \
	done

# NIVOR against iputils ping and fping (needs root): prints the table and
# writes it, every sample and the plots into OUT. BENCH_OPTIONS go to
# bench/run_bench.py, e.g. "--only busy-host --busy-runs 50" or
# "--nivor-before OTHER/nivor". valgrind counts a build without the
# system-call filter, which its own calls could not pass.
bench: build windows
	@test -n "$(OUT)" || { echo "usage: make bench OUT=folder [BENCH_OPTIONS=...]"; exit 2; }
	tools/install-deps.sh bench
	cmake --preset program -B build/bench/unconfined -DNIVOR_ALLOW_LIST=OFF
	cmake --build build/bench/unconfined --target nivor
	python3 bench/run_bench.py --out "$(OUT)" --nivor build/program/nivor \
	  --nivor-counted build/bench/unconfined/nivor $(BENCH_OPTIONS)

clean:
	rm -rf build
