# The two commands a fresh machine needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(CURDIR)/.cache/ccache

.PHONY: setup configure build test run bench install clean sanitize-build test-asan fuzz tsan-build test-tsan

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# After the suite: the same tests under AddressSanitizer and UBSan, both fuzz
# targets for FUZZ_RUNS repeatable inputs each (about a minute), and the
# concurrency test under ThreadSanitizer.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory test-tsan

# ---- Sanitizer builds (clang, see README "Bad input and odd hosts") -----------
SAN_DIR ?= build-san
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 180
FUZZ_RUNS ?= 2500
FUZZ_SEED ?= 1
export SAN_DIR TSAN_DIR
CLANG_CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

sanitize-build: setup
	@if [ ! -f $(SAN_DIR)/build.ninja ]; then \
		cmake -S . -B $(SAN_DIR) $(CLANG_CONFIGURE) -DVELOUR_SANITIZE=address; \
	fi
	@cmake --build $(SAN_DIR) -j $(JOBS) --target velour_core_tests velour_tests velour-fuzz-state velour-fuzz-events

test-asan: sanitize-build
	@bash scripts/sanitizers.sh asan

fuzz: sanitize-build
	@FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_SEED=$(FUZZ_SEED) bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Only the concurrency test: ThreadSanitizer compiles the framework once more.
tsan-build: setup
	@if [ ! -f $(TSAN_DIR)/build.ninja ]; then \
		cmake -S . -B $(TSAN_DIR) $(CLANG_CONFIGURE) -DVELOUR_SANITIZE=thread; \
	fi
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target velour-concurrency-test

test-tsan: tsan-build
	@bash scripts/sanitizers.sh tsan

run: build
	@bash scripts/run.sh $(BUILD_DIR)

bench: build
	@$(BUILD_DIR)/bin/velour-bench
	@$(BUILD_DIR)/bin/velour-paint-bench
	@$(BUILD_DIR)/bin/velour-sound-bench

# The plug-in bundles into the user's own plug-in folders (no root needed).
LV2_DIR ?= $(HOME)/.lv2
VST3_DIR ?= $(HOME)/.vst3

install: build
	@mkdir -p "$(LV2_DIR)" "$(VST3_DIR)"
	@rm -rf "$(LV2_DIR)/Velour.lv2" "$(VST3_DIR)/Velour.vst3"
	@cp -R $(BUILD_DIR)/plugins/Velour.lv2 "$(LV2_DIR)/"
	@cp -R $(BUILD_DIR)/plugins/Velour.vst3 "$(VST3_DIR)/"
	@echo "installed $(LV2_DIR)/Velour.lv2 and $(VST3_DIR)/Velour.vst3"

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR)
