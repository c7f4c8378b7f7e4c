# The two commands a fresh machine needs: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(CURDIR)/.cache/ccache

.PHONY: setup configure build test run bench install clean

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD_DIR)

bench: build
	@$(BUILD_DIR)/bin/velour-bench
	@$(BUILD_DIR)/bin/velour-paint-bench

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
	rm -rf $(BUILD_DIR)
