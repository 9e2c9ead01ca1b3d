# The two commands a newcomer types: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most cases wait on the loopback market and the simulated clock far more than they compute:
# twice as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
# Options for the demonstration, for example ARGS="--break all".
ARGS ?=
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup setup-demo build test sanitize fuzz demo clean

all: build

# Everything the tests, benchmarks and fuzzing use; the demonstration installs only its own part.
setup:
	@bash scripts/setup

setup-demo:
	@bash scripts/setup demo

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# A folder first configured by `make demo` was configured before Google Benchmark was installed:
# configure it again so that the benchmarks are built.
build: setup $(BUILD)/build.ninja
	@if grep -q '^benchmark_DIR:PATH=.*NOTFOUND' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, in its own
# build folder; any report fails the run. Leaks the tests make on purpose are listed in
# .ci/lsan.supp.
SAN_BUILD ?= build-asan
SAN_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZORV_SANITIZE=ON
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp:print_suppressions=0

$(SAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_FLAGS)

sanitize: setup $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(TEST_JOBS)

# For developers: every reader of outside input under libFuzzer (fuzz/), built with clang 16 and
# libc++ in its own folder and run FUZZ_SECONDS each; the corpus grows in that folder from run
# to run. A fault found names the driver, the input and the command that repeats it.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: setup
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz

# Only the programs the demonstration runs (zorv_demo and the zorv-sandbox it starts); the
# tests and benchmarks are built by `make test`.
demo: setup-demo $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zorv_demo
	@bash scripts/demo $(BUILD) $(ARGS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
