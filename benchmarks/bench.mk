# `make bench`: timings of libqev against np.fromfile and a stream-per-value reader.
# BENCH_ROUNDS (default 7) and BENCH_SIZES (default "4,16,64", megapixels or WxH)
# pass through the environment to benchmarks/bench.py.
CMAKE ?= cmake
BENCH_CXX ?= g++
BENCH_BUILD := build/bench
STREAM_BASELINE := $(BENCH_BUILD)/stream_baseline.so

.PHONY: bench stream-baseline

# A CMake target (QEV_BENCH) in a build folder of its own.
stream-baseline:
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_CXX_COMPILER=$(BENCH_CXX) -DCMAKE_BUILD_TYPE=Release \
	  -DQEV_BENCH=ON -DQEV_TESTS=OFF -DQEV_INSTALL=OFF
	$(CMAKE) --build $(BENCH_BUILD) --target stream_baseline

bench: install stream-baseline
	$(VPY) benchmarks/bench.py --stream-baseline $(STREAM_BASELINE)
