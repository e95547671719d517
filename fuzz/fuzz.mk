# Hostile files: the libFuzzer target over the decoding core (CONTRIBUTING.md
# tells what it checks). Included by the top Makefile; paths are relative to
# the top of the tree.
#
#   make fuzz                   fuzz for FUZZ_SECONDS (60) on FUZZ_JOBS processes; fails on any finding
#   make fuzz FUZZ_SECONDS=1800 a long run
#   make fuzz-coverage          shows which lines of the decoders the corpus reaches

.PHONY: fuzz fuzz-tools fuzz-build fuzz-seeds fuzz-coverage

##@ Hostile files

FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)
# The decoder's interesting lengths are small: a header, a LUT of a few bytes,
# a few rows. 256 KiB decode blocks are crossed only by far bigger inputs,
# which the differential tests build on purpose (see CONTRIBUTING.md).
FUZZ_MAX_LEN ?= 8192
FUZZ_DIR := build/fuzz
FUZZ_BIN := $(FUZZ_DIR)/fuzz_reader
FUZZ_SANITIZE := -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
FUZZ_CORE := $(wildcard reader/*.cpp)
# One allocation beyond 64 MiB is a finding: for an input of FUZZ_MAX_LEN
# bytes the core may allocate a few times its size, or one read block of up to
# 1 MiB, but never what a size field asks for.
FUZZ_FLAGS := -max_len=$(FUZZ_MAX_LEN) -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=64 \
              -dict=fuzz/qev.dict -artifact_prefix=$(FUZZ_DIR)/artifacts/ -print_final_stats=1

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

fuzz-build: fuzz-tools $(FUZZ_BIN)
$(FUZZ_BIN): fuzz/fuzz_reader.cpp $(FUZZ_CORE) $(wildcard reader/*.hpp include/qev/*.hpp) fuzz/fuzz.mk
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) -std=c++20 -O1 -g $(FUZZ_SANITIZE) -Iinclude -o $@ fuzz/fuzz_reader.cpp $(FUZZ_CORE)

# Seeds are made afresh by the test encoder each time and are not kept in git.
fuzz-seeds: venv
	rm -rf $(FUZZ_DIR)/seeds
	$(VPY) fuzz/make_seeds.py $(FUZZ_DIR)/seeds

# In -fork mode libFuzzer would go on past timeouts and out-of-memory cases;
# here every finding of any kind ends the run with a non-zero status. Findings
# stay in the artifacts directory, and make fuzz refuses to run until they are
# dealt with (a regression test) and removed.
fuzz: fuzz-build fuzz-seeds ## libFuzzer on the decoding core, FUZZ_SECONDS (60) on every core; fails on any finding
	@if ls $(FUZZ_DIR)/artifacts/* >/dev/null 2>&1; then \
	  echo "earlier findings in $(FUZZ_DIR)/artifacts (replay one with $(FUZZ_BIN) FILE):"; \
	  ls -l $(FUZZ_DIR)/artifacts; exit 1; fi
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/artifacts
	{ $(FUZZ_BIN) $(FUZZ_FLAGS) -fork=$(FUZZ_JOBS) -ignore_ooms=0 -ignore_timeouts=0 -ignore_crashes=0 \
	    -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds; \
	  echo $$? > $(FUZZ_DIR)/status; } 2>&1 | tee $(FUZZ_DIR)/last-run.log
	@status=$$(cat $(FUZZ_DIR)/status); \
	  if ls $(FUZZ_DIR)/artifacts/* >/dev/null 2>&1; then \
	    echo "findings in $(FUZZ_DIR)/artifacts:"; ls -l $(FUZZ_DIR)/artifacts; exit 1; fi; \
	  if [ "$$status" != 0 ]; then echo "the fuzzer exited with status $$status"; fi; \
	  exit $$status

# Replays the corpus through a build with source-based coverage, prints the
# line counts of the decoding core and fails if the AVX2 loop never ran:
# libFuzzer's own coverage counts only say that a function was entered.
FUZZ_COV_BIN := $(FUZZ_DIR)/fuzz_reader_coverage
$(FUZZ_COV_BIN): fuzz/fuzz_reader.cpp $(FUZZ_CORE) $(wildcard reader/*.hpp include/qev/*.hpp) fuzz/fuzz.mk
	@mkdir -p $(FUZZ_DIR)
	$(FUZZ_CXX) -std=c++20 -O1 -g -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping \
	  -Iinclude -o $@ fuzz/fuzz_reader.cpp $(FUZZ_CORE)

fuzz-coverage: fuzz-tools $(FUZZ_COV_BIN) fuzz-seeds ## line coverage of the core over the corpus; fails if the AVX2 loop never ran
	@mkdir -p $(FUZZ_DIR)/corpus
	rm -f $(FUZZ_DIR)/coverage.profraw
	LLVM_PROFILE_FILE=$(FUZZ_DIR)/coverage.profraw $(FUZZ_COV_BIN) -runs=0 $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds 2>&1 | tail -1
	$(FUZZ_LLVM)/llvm-profdata merge -sparse -o $(FUZZ_DIR)/coverage.profdata $(FUZZ_DIR)/coverage.profraw
	$(FUZZ_LLVM)/llvm-cov report $(FUZZ_COV_BIN) -instr-profile=$(FUZZ_DIR)/coverage.profdata $(FUZZ_CORE)
	$(FUZZ_LLVM)/llvm-cov show $(FUZZ_COV_BIN) -instr-profile=$(FUZZ_DIR)/coverage.profdata \
	  reader/group_decoders.cpp > $(FUZZ_DIR)/group_decoders.cov
	@loop_runs=$$(grep -F 'src += shape.length;' $(FUZZ_DIR)/group_decoders.cov | cut -d'|' -f2 | tr -d ' '); \
	  echo "AVX2 loop iterations over the corpus: $${loop_runs:-none}"; \
	  test -n "$$loop_runs" && test "$$loop_runs" != 0
