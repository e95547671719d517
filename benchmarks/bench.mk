# `make bench`: timings of libqev against np.fromfile and a stream-per-value reader.
# BENCH_ROUNDS (default 7) and BENCH_SIZES (default "4,16,64", megapixels or WxH)
# pass through the environment to benchmarks/bench.py.
BENCH_CXX ?= g++
BENCH_BUILD := build/bench
STREAM_BASELINE := $(BENCH_BUILD)/stream_baseline.so

.PHONY: bench

$(STREAM_BASELINE): benchmarks/stream_baseline.cpp
	@mkdir -p $(@D)
	$(BENCH_CXX) -O2 -shared -fPIC -o $@ $<

##@ Performance
bench: install $(STREAM_BASELINE) ## times the reader against np.fromfile and a value-by-value stream reader
	$(VPY) benchmarks/bench.py --stream-baseline $(STREAM_BASELINE)
