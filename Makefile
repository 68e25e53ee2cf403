# Front door: every target installs what is missing, configures and builds first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
PACKAGE_BUILD ?= build-package
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
ROUNDS     ?= 3
CMAKE_ARGS ?=
# Sanitizer and fuzzing builds: no benchmarks (no test needs them), and line tables only for debug
# information (-g1: sanitizer reports still name file and line; compiling and linking are cheaper).
CHECK_CMAKE_ARGS = -DHALVORO_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# Every build of the test suite compiles the test programs as unity builds (eight sources per
# compiler run): most of a test source's compile time is the shared headers.
UNITY_CMAKE_ARGS = -DHALVORO_UNITY_TESTS=ON

.PHONY: deps build test demo bench bench-tunnel bench-clients test-asan test-tsan fuzz package clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(UNITY_CMAKE_ARGS) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Debian packages (CPack), one per role, in $(PACKAGE_BUILD)/deb/: a build folder of their own
# without tests or benchmarks, which builds only what the packages hold and installs only what
# packing needs. `cmake --install $(PACKAGE_BUILD) --prefix DIR` installs the same files under DIR.
# The package/ folder shares the target's name, so it is phony.
package:
	@bash scripts/install-deps.sh package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DHALVORO_TESTS=OFF -DHALVORO_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target halvoro_deb_contents
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/deb/*.deb

# The main job: only what the client needs is built.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target halvoro
	$(BUILD)/tools/halvoro/halvoro demo

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target protocol_bench plugin_bench
	bash bench/run.sh $(BUILD)

# Throughput through our tunnel beside bare veth, wireguard-go and OpenVPN, in network namespaces
# (root; installs its peers with apt). ROUNDS=N sets the number of rounds.
bench-tunnel: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target halvoro halvoro-server crypto_floor
	bash bench/tunnel-throughput.sh --build $(BUILD) --rounds $(ROUNDS)

# CLIENTS real clients at once (each `halvoro up --channel tun` in a namespace of its own) against
# one forwarding server, with one shard and with one per core (root; installs iperf3 and jq with
# apt). CLIENTS=C (default 64), SECONDS_EACH=S (default 10).
CLIENTS      ?= 64
SECONDS_EACH ?= 10
bench-clients: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target halvoro halvoro-server
	bash bench/many-clients.sh --build $(BUILD) --clients $(CLIENTS) --seconds $(SECONDS_EACH)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DHALVORO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug $(CHECK_CMAKE_ARGS) $(UNITY_CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DHALVORO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug $(CHECK_CMAKE_ARGS) $(UNITY_CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan-suppressions.txt \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# Every libFuzzer target of fuzz/ for FUZZ_SECONDS each (clang, its own build folder; only the
# targets and what they link are built); fails on any crash, leak, timeout or out-of-memory.
fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DHALVORO_FUZZ=ON $(CHECK_CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
