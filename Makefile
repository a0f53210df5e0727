# make test  — install what is missing, build, run every test, then the unit tests again under ASan + UBSan
#              and the threaded ones under TSan
# make run   — build the programs it starts (the app, the command-line client, the test room), not the
#              tests, and start the program
# make bench — build and run the benchmarks (Release)
# make asan  — the sanitizer run alone;  make tsan — threaded tests under ThreadSanitizer
# make fuzz  — build the fuzz targets with clang + libFuzzer
# make format — format every project C++ file in place (clang-format 16, .clang-format)
# make format-check — list the files make format would change, and fail if there are any
# make tidy  — run clang-tidy 16 (.clang-tidy) over the project's sources

JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all setup configure build test unit asan tsan bench fuzz run clean format format-check tidy

all: build

setup:
	@bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_WERROR=ON -DQUORVELIN_STRICT=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	bash scripts/with-test-env ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test: unit asan tsan

asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVELIN_WERROR=ON -DQUORVELIN_STRICT=ON -DQUORVELIN_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash scripts/with-test-env ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit -LE noasan --timeout 900

tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_STRICT=ON -DQUORVELIN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target tsan_tests
	TSAN_OPTIONS=halt_on_error=1 bash scripts/with-test-env ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L tsan --timeout 900

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_min_time=0.2 || exit 1; done

# libFuzzer needs clang. clang 16 implements what libstdc++ 12's <expected> needs but does not yet
# announce it (__cpp_concepts), so the fuzz build raises that macro to the C++20 value; Asio 1.22
# does not recognise its C++20 coroutines either.
FUZZ_CXXFLAGS = -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
fuzz:
	@bash scripts/setup fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_LIBFUZZER=ON \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" -DQUORVELIN_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	@echo "fuzz targets: build-fuzz/fuzz/*/fuzz_*  (run e.g. build-fuzz/fuzz/protocol/fuzz_<name> -max_total_time=3600 <corpus>)"
	@echo "targets on Asio coroutines (fuzz/control, fuzz/client) set ASAN_OPTIONS=alloc_dealloc_mismatch=0 themselves (clang 16)"
	@echo "every project library is built with coverage (-fsanitize=fuzzer-no-link), the harness with -fsanitize=fuzzer"
	@echo "clang 16 comes without its own llvm-symbolizer: add external_symbolizer_path=/usr/bin/llvm-symbolizer to ASAN_OPTIONS"

# The project's own C++ files; build folders and page-test node_modules are skipped.
SOURCE_DIRS = libs apps platform tests bench fuzz
space := $() $()
FIND_SOURCES = find $(SOURCE_DIRS) -type d \( -name node_modules -o -name 'build*' \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0

format:
	@bash scripts/setup format
	$(FIND_SOURCES) | xargs -0 -r -n 32 -P $(JOBS) clang-format-16 -i

format-check:
	@bash scripts/setup format
	@bad=$$($(FIND_SOURCES) | xargs -0 -r -n 1 -P $(JOBS) sh -c 'clang-format-16 --dry-run -Werror "$$0" >/dev/null 2>&1 || echo "$$0"' | sort); \
	if [ -n "$$bad" ]; then echo "not formatted (make format rewrites them):"; echo "$$bad" | sed 's/^/  /'; exit 1; fi; \
	echo "format-check: every file is formatted"

# Fails on any finding in the project's files. The build folder exists for its
# compile_commands.json; nothing is compiled. C++ files only: the check flags are C++ flags.
TIDY_BUILD ?= build-tidy
tidy: setup
	@bash scripts/setup format
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_STRICT=ON -DQUORVELIN_BENCH=ON \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS)
	@run-clang-tidy-16 -p $(TIDY_BUILD) -j $(JOBS) -quiet '^$(CURDIR)/($(subst $(space),|,$(SOURCE_DIRS)))/.*\.cpp$$' \
	  > $(TIDY_BUILD)/findings.txt 2>&1 || true
	@# The analyzer follows our calls into Asio's coroutine frames and CLI11's option callbacks and
	@# reports there, in their code; only findings located in our own files count.
	@found=$$(grep -E '^$(CURDIR)/($(subst $(space),|,$(SOURCE_DIRS)))/[^ ]*: (warning|error):' $(TIDY_BUILD)/findings.txt | sort -u); \
	if [ -n "$$found" ]; then echo "$$found"; echo "clang-tidy: findings above (whole output: $(TIDY_BUILD)/findings.txt)"; exit 1; fi; \
	echo "clang-tidy: no findings in the project's files (whole output: $(TIDY_BUILD)/findings.txt)"

# What scripts/run and scripts/demo start: the app, the command-line client and the test room.
RUN_TARGETS = quorvelin quorvelin-client quorvelin-test-room

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	bash scripts/run

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-tidy
