# The two commands of the README. Each installs what is missing, configures, builds and runs.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
BUILD_TSAN ?= build-tsan
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: run test deps build build-asan build-tsan clean fuzz format-check

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUENRA_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

# ThreadSanitizer builds only the tests that run the frame-window loop and the tile coders on
# several threads, and runs only those, but for two that take minutes under it (a 15-frame
# window, a long table of damaged clips) and use the workers no other way.
TSAN_TARGETS := pipeline_test prores_raw_threads_test
TSAN_TESTS := ^(Pipeline|ProresRawThreads)[.]
TSAN_SLOW := ^Pipeline[.](ReportsTheSettingsItRanWith|AnUnreadableFrameEndsTheOutputOrIsLeftOut)$$
build-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENRA_TSAN=ON >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TARGETS)

# Whole suite; again with every fast kernel replaced by its reference (QUENRA_CPUMASK=0); again
# under AddressSanitizer and UBSan (ONNX Runtime's lifetime allocations suppressed); the
# threaded tests under ThreadSanitizer (Debian's uninstrumented TBB suppressed); then a short
# run of every parser fuzzer (TEST_FUZZ_SECONDS each; 0 skips them).
TEST_FUZZ_SECONDS ?= 20
# The sources as .clang-format lays them out (clang-format-14, Debian's).
format-check: deps
	@git ls-files '*.cpp' '*.h' '*.cu' | xargs clang-format --dry-run --Werror

test: format-check build build-asan build-tsan
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(BUILD) && QUENRA_CPUMASK=0 ctest --output-on-failure -j $(JOBS)
	@cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@cd $(BUILD_TSAN) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 history_size=4" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_SLOW)'
	@if [ "$(TEST_FUZZ_SECONDS)" != 0 ]; then FUZZ_BUILD=$(BUILD_FUZZ) bash tests/fuzz/run.sh $(TEST_FUZZ_SECONDS); fi

# Every parser fuzzer for FUZZ_SECONDS, built with clang into $(BUILD_FUZZ); the inputs they
# add stay in $(BUILD_FUZZ)/fuzz-results, never in the committed seeds.
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_BUILD=$(BUILD_FUZZ) bash tests/fuzz/run.sh $(FUZZ_SECONDS)

# Makes a synthetic noisy CinemaDNG clip with its clean frames, denoises it, and measures both
# against the clean frames (raw-domain PSNR), with PNG previews of the middle frame.
DEMO := $(BUILD)/demo
CLI := $(BUILD)/cli/quenra-cli
run: build
	@rm -rf $(DEMO) && $(CLI) make-test-clip $(DEMO) --frames 12
	@$(CLI) probe $(DEMO)/noisy 2>/dev/null
	@$(CLI) denoise -v $(DEMO)/noisy $(DEMO)/denoised 2>$(DEMO)/denoise.log >/dev/null || (tail -5 $(DEMO)/denoise.log; false)
	@grep -A 14 'TIMING SUMMARY' $(DEMO)/denoise.log
	@$(CLI) compare $(DEMO)/clean $(DEMO)/noisy --png $(DEMO)/noisy.png --png-frame 6 2>/dev/null
	@$(CLI) compare $(DEMO)/clean $(DEMO)/denoised --png $(DEMO)/denoised.png --png-frame 6 2>/dev/null
	@echo "previews: $(DEMO)/noisy.png $(DEMO)/denoised.png; engine log: $(DEMO)/denoise.log"

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_TSAN)

# Denoising quality on clips made from photographs, ours against tuned peers: writes
# bench/quality/results.md and the plots to $(BUILD)/quality. QUALITY_FLAGS=--quick for a smoke run.
.PHONY: quality
quality: $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target quenra-cli
	@bash bench/quality/install.sh
	@/usr/bin/python3 bench/quality/suite.py --cli $(CLI) --out $(BUILD)/quality $(QUALITY_FLAGS)

# Builds, then installs quenra-cli with its ONNX Runtime copy, share folder, man page and bash
# completion under PREFIX (bin/, lib/quenra/, share/); the tree can be moved whole afterwards.
PREFIX ?= $(HOME)/.local
.PHONY: install
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)
