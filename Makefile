# Two entry points: `make run` builds and serves, `make test` builds and tests.
BUILD_DIR   ?= build/release
JOBS        ?= 2
# Paths relative to the checkout, so that other checkouts share cache entries.
export CCACHE_BASEDIR ?= $(CURDIR)
CERT_DIR    ?= .dev-certs
PORT        ?= 8085
ARGS        ?=

.PHONY: deps configure build binary run test bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

binary: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orlan-extension

run: binary
	@bash scripts/dev-cert.sh $(CERT_DIR)
	$(BUILD_DIR)/orlan-extension --webhook-port=$(PORT) --webhook-cert-dir=$(CERT_DIR) $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/orlan-bench
	bash bench/load.sh $(BUILD_DIR)/orlan-extension

clean:
	rm -rf build
