# Hostile files: the libFuzzer targets over the library (CONTRIBUTING.md
# tells what they check). Included by the top Makefile; paths are relative to
# the top of the tree.
#
#   make fuzz                   both fuzz targets at once for FUZZ_SECONDS (60), FUZZ_JOBS processes
#                               shared between them; fails on any finding
#   make fuzz FUZZ_SECONDS=1800 a long run
#   make fuzz-coverage          shows which lines of the library the corpora reach

.PHONY: fuzz fuzz-tools fuzz-build fuzz-seeds fuzz-coverage

##@ Hostile files

CMAKE ?= cmake
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)
# fuzz_reader gets the odd process; each target gets at least one.
FUZZ_JOBS_ENCODER = $(shell j=$(FUZZ_JOBS); echo $$(( j / 2 > 0 ? j / 2 : 1 )))
FUZZ_JOBS_READER = $(shell j=$(FUZZ_JOBS); echo $$(( j - j / 2 )))
# The decoder's interesting lengths are small: a header, a LUT of a few bytes,
# a few rows. 256 KiB decode blocks are crossed only by far bigger inputs,
# which the differential tests build on purpose (see CONTRIBUTING.md). The
# encoder's input makes images of up to 64 x 64 pixels.
FUZZ_MAX_LEN ?= 8192
FUZZ_DIR := build/fuzz
FUZZ_TARGETS := fuzz_reader fuzz_encoder
FUZZ_SANITIZE := -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
fuzz_comma := ,
# One allocation beyond 64 MiB is a finding: for an input of FUZZ_MAX_LEN
# bytes the core may allocate a few times its size, or one read block of up to
# 1 MiB, but never what a size field asks for.
FUZZ_FLAGS := -max_len=$(FUZZ_MAX_LEN) -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1
FUZZ_FLAGS_fuzz_reader := -dict=fuzz/qev.dict
FUZZ_INPUTS_fuzz_reader := $(FUZZ_DIR)/seeds

FUZZ_LLVM = $$(dirname $$(readlink -f $$(command -v $(FUZZ_CXX))))
# Installs clang and its libFuzzer/sanitizer runtimes from Debian unless a
# probe program already builds with them. CI runs as root with no stdin.
FUZZ_PROBE := printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
              | $(FUZZ_CXX) -x c++ $(FUZZ_SANITIZE) -o $(FUZZ_DIR)/probe - >/dev/null 2>&1 \
              && test -x $(FUZZ_LLVM)/llvm-cov
fuzz-tools:
	@mkdir -p $(FUZZ_DIR)
	@if $(FUZZ_PROBE); then echo "$(FUZZ_CXX) builds libFuzzer targets"; else \
	  echo "installing clang with its libFuzzer and sanitizer runtimes"; \
	  apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 clang && \
	  version=$$(clang++ -dumpversion | cut -d. -f1) && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
	    libclang-rt-$$version-dev llvm-$$version && \
	  $(FUZZ_PROBE) || { echo "$(FUZZ_CXX) still cannot build a libFuzzer target"; exit 1; }; fi

# The fuzz targets are CMake targets (QEV_FUZZ), each build type in its own
# folder: ASan and UBSan for fuzzing, source-based coverage for fuzz-coverage.
# $(1): build folder, $(2): further CMake settings.
define fuzz_cmake_build
	$(CMAKE) -S . -B $(1) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQEV_FUZZ=ON -DQEV_TESTS=OFF -DQEV_INSTALL=OFF -DQEV_WERROR=ON $(2)
	$(CMAKE) --build $(1) -j3 --target $(FUZZ_TARGETS)
endef

fuzz-build: fuzz-tools
	$(call fuzz_cmake_build,$(FUZZ_DIR),-DQEV_FUZZ_SANITIZERS=address$(fuzz_comma)undefined -DQEV_FUZZ_COVERAGE=OFF)

# Seeds are made afresh by the test encoder each time and are not kept in git.
fuzz-seeds: venv
	rm -rf $(FUZZ_DIR)/seeds
	$(VPY) -m fuzz.make_seeds $(FUZZ_DIR)/seeds

# One target's run: $(1) the target, $(2) its processes. Its output goes to
# the terminal with its name before each line, and to $(FUZZ_DIR)/$(1).log.
# In -fork mode libFuzzer would go on past timeouts and out-of-memory cases;
# here every finding of any kind ends the run with a non-zero status.
define fuzz_run
	{ $(FUZZ_DIR)/$(1) $(FUZZ_FLAGS) $(FUZZ_FLAGS_$(1)) -artifact_prefix=$(FUZZ_DIR)/artifacts/$(1)- \
	    -fork=$(2) -ignore_ooms=0 -ignore_timeouts=0 -ignore_crashes=0 -max_total_time=$(FUZZ_SECONDS) \
	    $(FUZZ_DIR)/corpus/$(1) $(FUZZ_INPUTS_$(1)); \
	  echo $$? > $(FUZZ_DIR)/$(1).status; } 2>&1 | tee $(FUZZ_DIR)/$(1).log | sed -u 's/^/$(1): /'
endef

# Both targets run at once, sharing FUZZ_JOBS. Findings stay in the artifacts
# directory, and make fuzz refuses to run until they are dealt with (a
# regression test) and removed.
fuzz: fuzz-build fuzz-seeds ## both fuzz targets at once, FUZZ_SECONDS (60) on FUZZ_JOBS (every core); fails on any finding
	@if ls $(FUZZ_DIR)/artifacts/* >/dev/null 2>&1; then \
	  echo "earlier findings in $(FUZZ_DIR)/artifacts (replay one with $(FUZZ_DIR)/<target> FILE):"; \
	  ls -l $(FUZZ_DIR)/artifacts; exit 1; fi
	@mkdir -p $(FUZZ_DIR)/artifacts $(foreach t,$(FUZZ_TARGETS),$(FUZZ_DIR)/corpus/$(t))
	@rm -f $(foreach t,$(FUZZ_TARGETS),$(FUZZ_DIR)/$(t).status)
	@echo "fuzzing for $(FUZZ_SECONDS) s: fuzz_reader on $(FUZZ_JOBS_READER) processes, fuzz_encoder on $(FUZZ_JOBS_ENCODER)"
	@$(call fuzz_run,fuzz_reader,$(FUZZ_JOBS_READER)) & \
	  $(call fuzz_run,fuzz_encoder,$(FUZZ_JOBS_ENCODER)) & \
	  wait
	@failed=0; for t in $(FUZZ_TARGETS); do \
	  status=$$(cat $(FUZZ_DIR)/$$t.status 2>/dev/null || echo "no status"); \
	  if [ "$$status" != 0 ]; then echo "$$t exited with status $$status (log: $(FUZZ_DIR)/$$t.log)"; failed=1; fi; \
	done; \
	if ls $(FUZZ_DIR)/artifacts/* >/dev/null 2>&1; then \
	  echo "findings in $(FUZZ_DIR)/artifacts:"; ls -l $(FUZZ_DIR)/artifacts; failed=1; fi; \
	exit $$failed

# Replays both corpora through a build with source-based coverage, prints the
# line counts of the library and fails if the AVX2 loop never ran:
# libFuzzer's own coverage counts only say that a function was entered.
FUZZ_COV_DIR := build/fuzz-coverage
FUZZ_CORE := $(wildcard lib/*.cpp lib/*/*.cpp)
fuzz-coverage: fuzz-tools fuzz-seeds ## line coverage of the library over the corpora; fails if the AVX2 loop never ran
	$(call fuzz_cmake_build,$(FUZZ_COV_DIR),-DQEV_FUZZ_SANITIZERS= -DQEV_FUZZ_COVERAGE=ON)
	@mkdir -p $(foreach t,$(FUZZ_TARGETS),$(FUZZ_DIR)/corpus/$(t))
	rm -f $(FUZZ_COV_DIR)/*.profraw
	@for t in $(FUZZ_TARGETS); do \
	  LLVM_PROFILE_FILE=$(FUZZ_COV_DIR)/$$t.profraw $(FUZZ_COV_DIR)/$$t -runs=0 \
	    $(FUZZ_DIR)/corpus/$$t $$( [ $$t = fuzz_reader ] && echo $(FUZZ_DIR)/seeds ) > $(FUZZ_COV_DIR)/$$t.replay.log 2>&1 \
	    || { cat $(FUZZ_COV_DIR)/$$t.replay.log; exit 1; }; \
	  echo "$$t: $$(tail -1 $(FUZZ_COV_DIR)/$$t.replay.log)"; \
	done
	$(FUZZ_LLVM)/llvm-profdata merge -sparse -o $(FUZZ_COV_DIR)/coverage.profdata $(FUZZ_COV_DIR)/*.profraw
	$(FUZZ_LLVM)/llvm-cov report $(FUZZ_COV_DIR)/fuzz_reader -object $(FUZZ_COV_DIR)/fuzz_encoder \
	  -instr-profile=$(FUZZ_COV_DIR)/coverage.profdata $(FUZZ_CORE)
	$(FUZZ_LLVM)/llvm-cov show $(FUZZ_COV_DIR)/fuzz_reader -object $(FUZZ_COV_DIR)/fuzz_encoder \
	  -instr-profile=$(FUZZ_COV_DIR)/coverage.profdata lib/decode/group_decoders_avx2.cpp > $(FUZZ_COV_DIR)/group_decoders_avx2.cov
	@loop_runs=$$(grep -m1 -F 'cursor += bytes;' $(FUZZ_COV_DIR)/group_decoders_avx2.cov | cut -d'|' -f2 | tr -d ' '); \
	  echo "AVX2 loop iterations over the corpora: $${loop_runs:-none}"; \
	  test -n "$$loop_runs" && test "$$loop_runs" != 0
