# Two entry points: `make test` (install what is missing, build, run every test)
# and `make run` (build and start the programs, with a local demo backend
# unless BACKEND names a real one: make run BACKEND=https://host[:port]).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DEMO_PORT ?= 18889
BACKEND ?=
# The pages of `make run` are built for this backend.
RUN_BACKEND = $(or $(BACKEND),http://127.0.0.1:$(DEMO_PORT))
# Whether a build folder made here builds the tests and benchmarks
# (QUILLON_BUILD_TESTS): `make test` turns it on, `make run` makes its
# folder without them. A packaging build configures with it OFF.
BUILD_TESTS ?= ON

# What `make run` starts, and nothing else: the two programs (the desktop
# program with its pages built for the run's backend), the stand-in Windows
# tools and the stand-in engine that the run falls back to.
RUN_TARGETS = korvald quillon-desktop-run windows-tool engine-stand-in-singbox

.PHONY: all deps deps-run configure-run build test run clean

all: build

deps: deps-run
	./scripts/install-grpcurl.sh $(BUILD_DIR)
	./scripts/install-xray.sh $(BUILD_DIR)
	./scripts/install-wireguard-go.sh $(BUILD_DIR)

# The run needs the packages and the engine; grpcurl, Xray and wireguard-go
# only the tests and benchmarks.
deps-run:
	./scripts/install-deps.sh
	./scripts/install-singbox.sh $(BUILD_DIR)

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=$(BUILD_TESTS)

# A folder that `make run` made gets its tests now.
build: deps $(BUILD_DIR)/build.ninja
	@grep -qx 'QUILLON_BUILD_TESTS:BOOL=ON' $(BUILD_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD_DIR) -DQUILLON_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Configures the run's backend only when it changed.
configure-run: $(BUILD_DIR)/build.ninja
	@grep -qx 'QUILLON_RUN_BACKEND:STRING=$(RUN_BACKEND)' $(BUILD_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD_DIR) -DQUILLON_RUN_BACKEND=$(RUN_BACKEND)

# A run already going on (or a port of the run taken) is said in one line
# before anything is installed or built, so the first run keeps its build.
run:
	@BACKEND=$(BACKEND) DEMO_PORT=$(DEMO_PORT) ./scripts/run.sh --check $(BUILD_DIR)
	@$(MAKE) --no-print-directory deps-run configure-run BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	BACKEND=$(BACKEND) DEMO_PORT=$(DEMO_PORT) ./scripts/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
