# Two entry points: `make run` builds and serves, `make test` builds and tests.
BUILD_DIR   ?= build/release
JOBS        ?= 2
# Paths relative to the checkout, so that other checkouts share cache entries.
export CCACHE_BASEDIR ?= $(CURDIR)
CERT_DIR    ?= .dev-certs
PORT        ?= 8085
ARGS        ?=
IMAGE       ?= localhost/orlan-extension:dev
# Image storage (vfs) inside the checkout; build/image/orlan-extension.tar
# holds the image for `podman load`, `docker load` or `kind load image-archive`.
CONTAINERS_ROOT ?= $(CURDIR)/build/containers

.PHONY: deps configure build binary run test bench clean image test-deploy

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
	bash scripts/test-deploy.sh $(BUILD_DIR)/orlan-extension

bench: build
	$(BUILD_DIR)/orlan-bench
	bash bench/load.sh $(BUILD_DIR)/orlan-extension

image: binary
	CONTAINERS_ROOT=$(CONTAINERS_ROOT) bash scripts/build-image.sh $(BUILD_DIR)/orlan-extension $(IMAGE)
	buildah --storage-driver=vfs --root=$(CONTAINERS_ROOT)/storage --runroot=$(CONTAINERS_ROOT)/run \
	  push --quiet $(IMAGE) docker-archive:build/image/orlan-extension.tar:$(IMAGE)

test-deploy: binary
	bash scripts/test-deploy.sh $(BUILD_DIR)/orlan-extension

clean:
	rm -rf build
