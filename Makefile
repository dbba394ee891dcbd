# The two commands of the README. Each installs what is missing, configures, builds and runs.
BUILD ?= build
BUILD_ASAN ?= build-asan
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: run test deps build build-asan clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUENRA_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

# Whole suite, then the unit and parser tests again under AddressSanitizer and UBSan.
test: build build-asan
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit

# Makes a small synthetic CinemaDNG clip and probes it.
run: build
	@rm -rf $(BUILD)/demo && $(BUILD)/cli/quenra-cli make-test-clip $(BUILD)/demo --frames 8
	@$(BUILD)/cli/quenra-cli probe $(BUILD)/demo/noisy
	@$(BUILD)/cli/quenra-cli frame $(BUILD)/demo/noisy 0 $(BUILD)/demo/frame0.pgm

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
