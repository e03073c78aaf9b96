# Set-up, build and test in one command each; see README.md.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test sanitize hwtest demo bench fuzz package install clean format format-check graph \
        tidy-fix tidy-check doc-check windows windows-test

all: build

# Every target installs the Debian packages of its own set first (scripts/install-deps.sh
# TARGET); `make deps` installs the sets of all of them.
DEPS = @scripts/install-deps.sh
deps:
	$(DEPS)

# The tests are built along when GoogleTest and tmux are there (make test installs them).
define configure_and_build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRATEBOARD_TESTS=$(1) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
endef

build:
	$(DEPS) build
	$(call configure_and_build,IF_FOUND)

test:
	$(DEPS) test
	$(call configure_and_build,ON)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(DEPS) sanitize
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRATEBOARD_SANITIZE=ON -DRATEBOARD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900

# The programs on the kernel's own serial drivers (8250, ftdi_sio) in a QEMU virtual machine
# (tests/hwtest/hwtest.py), then the editor on the kernel's VGA text console and the package's
# kiosk booted with systemd in a second boot of it. Every check prints PASS or FAIL; the
# status says whether all passed.
hwtest:
	$(DEPS) hwtest
	$(call configure_and_build,IF_FOUND)
	rm -f $(BUILD)/rateboard_*.deb
	cd $(BUILD) && cpack -G DEB >/dev/null
	python3 tests/hwtest/hwtest.py --bin $(BUILD)/bin --deb $$(ls $(BUILD)/rateboard_*.deb)

# The demo checks the terminal's size before anything else and builds only the programs it
# runs (scripts/demo.sh --build). A refusal or failure ends with the demo's own message and
# status 141: make is ended by SIGPIPE then, the one signal that neither make nor an
# interactive shell reports, so that no "Error 1" line of make's follows the message.
demo:
	@JOBS=$(JOBS) CMAKE_FLAGS='$(CMAKE_FLAGS)' scripts/demo.sh --build $(BUILD) || { kill -PIPE $$PPID; exit 1; }

# The picture of the libraries and programs and what each links (docs/libraries.svg, drawn
# from the build's own graph; CMakeGraphVizOptions.cmake leaves out tests and system libraries).
graph:
	$(DEPS) graph
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --graphviz=$(BUILD)/graph/rateboard.dot $(BUILD)
	cp $(BUILD)/graph/rateboard.dot docs/libraries.dot
	dot -Tsvg docs/libraries.dot -o docs/libraries.svg

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench build-fuzz build-tidy build-tidy-fuzz demo $(WIN_BUILD)

# The Windows programs, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake) into
# $(WIN_BUILD)/bin, and their zip and installer in $(WIN_BUILD)/ (docs/WINDOWS.md).
# windows-test runs their tests under wine, in a private mount namespace in which wine can
# reach no serial port of this machine (tests/windows/run.sh), the serial server's line
# against the Linux board simulator.
WIN_BUILD ?= build-windows
windows:
	$(DEPS) windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRATEBOARD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(WIN_BUILD) -j$(JOBS)
	cmake --build $(WIN_BUILD) --target windows_package

# The serial server checks dial the Linux simulator (boardsim --listen) of $(BUILD).
windows-test: windows
	$(DEPS) build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRATEBOARD_TESTS=IF_FOUND $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target boardsim
	tests/windows/run.sh $(WIN_BUILD) $(BUILD)/bin/boardsim

# A Debian package in $(BUILD)/ (rateboard_<version>-<release>_<arch>.deb), checked with
# lintian when it is installed: any error or warning fails the target.
package:
	$(DEPS) package
	$(call configure_and_build,IF_FOUND)
	rm -f $(BUILD)/rateboard_*.deb
	cd $(BUILD) && cpack -G DEB
	@if command -v lintian >/dev/null; then \
	  echo "lintian $$(ls $(BUILD)/rateboard_*.deb)"; \
	  tmp=$$(mktemp -d); \
	  TMPDIR=$$tmp lintian --fail-on error,warning $(BUILD)/rateboard_*.deb; rc=$$?; \
	  rm -rf "$$tmp"; exit $$rc; \
	else \
	  echo "lintian is not installed: the package is not checked (scripts/install-deps.sh installs it)"; \
	fi

# Every `sh` block of README.md and docs/*.md run as written, each in a temporary folder with
# a time limit, a board simulated where one is needed (scripts/doc-check.sh); the blocks
# for the installed package install $(BUILD)/rateboard_*.deb (as root; make package first)
# and remove it at the end.
doc-check:
	$(DEPS) test
	$(call configure_and_build,IF_FOUND)
	scripts/doc-check.sh $(BUILD)

# Installs the programs, manual pages and documentation; DESTDIR stages it for packaging.
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Fuzzing and fault injection (docs/RELIABILITY.md). The fuzz build is clang++ with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer; FUZZ_SECONDS per target.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: fuzz-build fuzz-replay reliability

fuzz-build:
	$(DEPS) fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRATEBOARD_FUZZ=ON -DRATEBOARD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target rb_fuzz

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZ_BUILD)/fuzz

fuzz-replay: fuzz-build
	fuzz/replay.sh $(FUZZ_BUILD)/fuzz

reliability:
	$(DEPS) reliability
	$(call configure_and_build,IF_FOUND)
	reliability/run-all.sh $(BUILD)/bin

# Each figure beside the serial line's limit, in one run; writes docs/PERFORMANCE.md.
# Release at -O2, the optimisation `make build` ships (GCC 12 at -O3 warns falsely on std::string).
bench:
	$(DEPS) bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DRATEBOARD_BENCH=ON -DRATEBOARD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j$(JOBS)
	scripts/bench.sh build-bench docs/PERFORMANCE.md

# The C++ sources as .clang-format lays them out: `make format` rewrites them, `make
# format-check` (run by CI) fails on any difference.
FORMAT_FILES = git ls-files -z '*.cpp' '*.h'
format:
	$(DEPS) format
	$(FORMAT_FILES) | xargs -0 clang-format -i
format-check:
	$(DEPS) format
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run -Werror

# The names as .clang-tidy's one naming style has them, over every C++ file that the
# programs, tests, benchmarks and fuzz targets compile (scripts/tidy.sh configures the two
# builds it reads, build-tidy and build-tidy-fuzz): `make tidy-fix` renames and lays the
# changed files out again, `make tidy-check` fails on any name that does not follow it.
tidy-fix:
	$(DEPS) tidy
	JOBS=$(JOBS) scripts/tidy.sh fix
tidy-check:
	$(DEPS) tidy
	JOBS=$(JOBS) scripts/tidy.sh check
