# Front door of the build. `make run` builds the server and the client and starts the
# server with its defaults in run/; `make test` builds and runs every test.
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test asan tsan locks format format-check bench deb clean

all: build

deps:
	@bash tools/setup-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the server and the client of the README's walkthrough, nothing else, then
# starts the server. It always ends with status 1; only another status is a failure here.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ombrix ombrix-client
	@mkdir -p run && cd run && { ../$(BUILD)/ombrix; status=$$?; [ $$status -eq 1 ]; }

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	@cmake -S . -B build-asan -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

tsan: deps
	@cmake -S . -B build-tsan -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) -L threaded

# clang's -Wthread-safety over the lock annotations: builds the server and its
# tests with clang, every broken lock rule an error.
locks:
	@bash tools/setup-deps.sh clang
	@CXX=clang++ cmake -S . -B build-locks -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_THREAD_SAFETY=ON >/dev/null
	@cmake --build build-locks -j $(JOBS)

# The C++ sources formatted by the repository's .clang-format: `make format` rewrites
# them, `make format-check` (run by CI) fails on any that differ.
FORMATTED = git ls-files 'server/*.cpp' 'server/*.h' 'i4min/*.cpp' 'i4min/*.h' 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h'

format:
	@bash tools/setup-deps.sh clang-format
	@clang-format -i $$($(FORMATTED))

format-check:
	@bash tools/setup-deps.sh clang-format
	@clang-format --dry-run --Werror $$($(FORMATTED))

bench: deps
	@cmake -S . -B build-bench -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BENCHMARKS=ON -DOMBRIX_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)

# The Debian package (server, client, load tool, unit, settings, docs) in build-deb/.
deb: deps
	@cmake -S . -B build-deb -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTS=OFF >/dev/null
	@cmake --build build-deb -j $(JOBS) --target ombrix ombrix-client ombrix-load
	@cd build-deb && rm -f *.deb && cpack -G DEB >/dev/null && ls -1 $$PWD/*.deb

clean:
	rm -rf $(BUILD) build-asan build-tsan build-locks build-bench build-deb
