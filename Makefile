# Two entry points: `make run` builds and serves, `make test` builds and tests.
BUILD_DIR   ?= build/release
JOBS        ?= 2
# Paths relative to the checkout, so that other checkouts share cache entries.
export CCACHE_BASEDIR ?= $(CURDIR)
# Builds with debug information (sanitizers, fuzzing) share entries too.
export CCACHE_NOHASHDIR ?= 1
CERT_DIR    ?= .dev-certs
PORT        ?= 8085
ARGS        ?=
IMAGE       ?= localhost/orlan-extension:dev
# Image storage (vfs) inside the checkout; build/image/orlan-extension.tar
# holds the image for `podman load`, `docker load` or `kind load image-archive`.
CONTAINERS_ROOT ?= $(CURDIR)/build/containers

# Sanitizer builds: the transport, admin listeners and process entry optimised a
# little (-O1), so the end-to-end suite's many connections stay quick; the
# rest not at all (-O0: the patches and tests run in seconds, and compile 40%
# faster); line tables only (-g1): reports still name files and lines, at
# about a quarter less compile time than full debug information. The test
# files have none (-g0): a report names the test's function, and the code
# under test's files and lines.
ASAN_DIR    ?= build/asan
TSAN_DIR    ?= build/tsan
SAN_CMAKE   = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
              -DORLAN_TRANSPORT_CXX_FLAGS=-O1 -DORLAN_TEST_CXX_FLAGS="-O0 -g0" -DORLAN_BUILD_BENCH=OFF
# A report stops the process at once (abort), so a test cannot pass over it.
ASAN_ENV    = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
              UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
TSAN_ENV    = TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp"
# libFuzzer targets (fuzz/): clang 16, libc++, ASan + UBSan. FUZZ_TIME seconds per
# target; FUZZ_TARGETS="a b" runs only those.
FUZZ_DIR    ?= build/fuzz
FUZZ_TIME   ?= 60
FUZZ_TARGETS ?=
# Profile build: optimised like the release build, with debug information and
# frame pointers so that `perf record -g` walks the stacks.
PROFILE_DIR ?= build/profile

.PHONY: deps configure build binary run test bench bench-build clean image release test-deploy test-asan test-tsan fuzz-build fuzz \
        fuzz-ci profile format

# The packages of the builds and tests; `make fuzz` adds clang 16's, `make
# format` and `make profile` their tools (scripts/install-deps.sh all: every one).
deps:
	@bash scripts/install-deps.sh build

# The test files at -O0: the code under test keeps -O3, the tests compile faster.
CONFIGURE_CMD = bash scripts/check-toolchain.sh release && \
                cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLAN_TEST_CXX_FLAGS=-O0

configure: deps
	@$(CONFIGURE_CMD)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

binary: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orlan-extension

run: binary
	@bash scripts/dev-cert.sh $(CERT_DIR)
	$(BUILD_DIR)/orlan-extension --webhook-port=$(PORT) --webhook-cert-dir=$(CERT_DIR) $(ARGS)

# Each stage's time is printed at the end (and when a stage fails). The unit
# and deployment tests run beside the end-to-end suite (scripts/run-tests.sh).
TEST_TIMES   = $(BUILD_DIR)/stage-times.txt
TIMED        = bash scripts/stage-times.sh run $(TEST_TIMES)
TIMES_OR_FAIL = || { bash scripts/stage-times.sh print $(TEST_TIMES); exit 1; }
test:
	@mkdir -p $(BUILD_DIR) && rm -f $(TEST_TIMES)
	@$(TIMED) deps bash scripts/install-deps.sh build $(TIMES_OR_FAIL)
	@$(TIMED) configure sh -c '$(CONFIGURE_CMD)' $(TIMES_OR_FAIL)
	@$(TIMED) build cmake --build $(BUILD_DIR) -j $(JOBS) $(TIMES_OR_FAIL)
	@bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS) $(TEST_TIMES) $(TIMES_OR_FAIL)
	@bash scripts/stage-times.sh print $(TEST_TIMES)

# Unit tests and the end-to-end suite against AddressSanitizer + UBSan builds.
# UBSan's checks of every pointer use (null: a null dereference still stops
# the test, by ASan's signal handler; alignment) double the compile time at
# -O0; the fuzz build keeps them. Object sizes are not checked without
# optimisation anyway.
ASAN_NO_SANITIZE = null,alignment,object-size
test-asan: deps
	@bash scripts/check-toolchain.sh asan
	cmake -S . -B $(ASAN_DIR) $(SAN_CMAKE) -DORLAN_SANITIZE=address,undefined -DORLAN_NO_SANITIZE=$(ASAN_NO_SANITIZE)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer: the unit tests of the transport and of the admin listeners, and the end-to-end suite
# only, but for the offline `render` command's tests (one thread).
test-tsan: deps
	@bash scripts/check-toolchain.sh tsan
	cmake -S . -B $(TSAN_DIR) $(SAN_CMAKE) -DORLAN_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target test_server test_admin orlan-extension
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '^(server|admin|e2e)\.' -E '^e2e\.render$$'

fuzz-build:
	@bash scripts/install-deps.sh build fuzz
	@bash scripts/check-toolchain.sh fuzz
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_TIME) $(FUZZ_TARGETS)

# A fixed seed: what CI explores is what a clean run before it explored.
fuzz-ci: fuzz-build
	FUZZ_SEED=1 bash fuzz/run.sh $(FUZZ_DIR) 30

# The benchmarks are not part of a plain build (`make test` needs none of them).
bench-build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orlan-extension orlan-bench orlan-loadgen

bench: bench-build
	$(BUILD_DIR)/orlan-bench --benchmark_min_time=0.5
	bash bench/fleet.sh $(BUILD_DIR)/orlan-extension $(BUILD_DIR)/orlan-loadgen
	bash bench/load.sh $(BUILD_DIR)/orlan-extension

# perf record -g --call-graph=fp build/profile/orlan-extension ... (see docs/performance.md)
profile:
	@bash scripts/install-deps.sh build tools
	cmake -S . -B $(PROFILE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -DNDEBUG -g -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer" \
	  -DORLAN_BUILD_TESTS=OFF
	cmake --build $(PROFILE_DIR) -j $(JOBS) --target orlan-extension orlan-bench

image: binary
	CONTAINERS_ROOT=$(CONTAINERS_ROOT) bash scripts/build-image.sh $(BUILD_DIR)/orlan-extension $(IMAGE)
	buildah --storage-driver=vfs --root=$(CONTAINERS_ROOT)/storage --runroot=$(CONTAINERS_ROOT)/run \
	  push --quiet $(IMAGE) docker-archive:build/image/orlan-extension.tar:$(IMAGE)

# build/release-artifacts/: components YAML (image pinned by digest), metadata.yaml,
# the image as an OCI archive, its SBOM (see scripts/release.sh). ORLAN_VERSION
# sets the version (default: git describe).
RELEASE_DIR ?= build/release-artifacts
release: binary
	CONTAINERS_ROOT=$(CONTAINERS_ROOT) bash scripts/release.sh $(BUILD_DIR)/orlan-extension $(RELEASE_DIR)

test-deploy: binary
	bash scripts/test-deploy.sh $(BUILD_DIR)/orlan-extension

# Formats every C++ file with the project's .clang-format.
format:
	@bash scripts/install-deps.sh tools
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v node_modules)

clean:
	rm -rf build
