# `make bench`: timings of libqev against np.fromfile and a stream-per-value reader.
# BENCH_ROUNDS (default 7) and BENCH_SIZES (default "4,16,64", megapixels or WxH)
# pass through the environment to benchmarks/bench.py, run as the module benchmarks.bench.
# Both benchmarks write their figures to benchmarks/results/, with BENCH_NOTE (what
# else the machine was doing) stored beside the load average and hugepage settings.
CMAKE ?= cmake
BENCH_CXX ?= g++
BENCH_BUILD := build/bench
STREAM_BASELINE := $(BENCH_BUILD)/stream_baseline.so

.PHONY: bench stream-baseline

##@ Performance
# A CMake target (QEV_BENCH) in a build folder of its own.
stream-baseline: ## builds the value-by-value stream reader that make bench compares against
	$(CMAKE) -S . -B $(BENCH_BUILD) -DCMAKE_CXX_COMPILER=$(BENCH_CXX) -DCMAKE_BUILD_TYPE=Release \
	  -DQEV_BENCH=ON -DQEV_TESTS=OFF -DQEV_INSTALL=OFF
	$(CMAKE) --build $(BENCH_BUILD) --target stream_baseline

# The Zarr table needs the zarr extra in .venv.
bench: install stream-baseline $(VENV)/.ready-zarr ## times the reader against np.fromfile and a value-by-value stream reader
	$(VPY) -m benchmarks.bench --stream-baseline $(STREAM_BASELINE)

# `make bench-peers`: libqev against other ways of storing the same image and
# reading it into NumPy (Blosc2, TIFF, PNG, raw), warm and cold. Their packages
# (the bench-peers extra) go into a venv of their own, with the module built
# into a build directory of its own; BENCH_ROUNDS and BENCH_SIZES as above.
PEERS_VENV := .venv-peers
PEERS_PY := $(PEERS_VENV)/bin/python
PEERS_PIP := $(PEERS_PY) -m pip --disable-pip-version-check -q

.PHONY: bench-peers clean-bench-peers

$(PEERS_VENV)/.ready: pyproject.toml tests/requirements.py benchmarks/bench.mk
	@test -n "$(PYTHON)" || { echo "no python3.13 found: pass PYTHON=/path/to/python3.13"; exit 1; }
	$(PYTHON) -m venv $(PEERS_VENV)
	$(PEERS_PIP) install --upgrade pip
	$(PEERS_PY) tests/requirements.py bench-peers > $(PEERS_VENV)/requirements-peers.txt
	$(PEERS_PIP) install $(BUILD_REQUIRES) -r $(PEERS_VENV)/requirements-peers.txt
	touch $@

bench-peers: $(PEERS_VENV)/.ready ## times the reader against Blosc2, TIFF, PNG and raw reads (.venv-peers)
	$(PEERS_PIP) install --no-build-isolation --no-deps --force-reinstall -Cbuild-dir=build/peers-{wheel_tag} .
	$(PEERS_PY) -m benchmarks.bench_peers

clean: clean-bench-peers
clean-bench-peers: ## removes .venv-peers
	rm -rf $(PEERS_VENV)
