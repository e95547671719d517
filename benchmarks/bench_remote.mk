# `make bench-remote`: qevio.imread of an object on a loopback S3 server (moto, in the
# benchmark's own process) against fsspec's own fetch of it, and the bytes read_header
# transfers. `make bench` runs it too. BENCH_ROUNDS as for bench; BENCH_REMOTE_SIZE
# (default 16 megapixels) the image's size.
.PHONY: bench-remote

##@ Performance
bench-remote: install $(VENV)/.ready-bench-remote ## times imread of an S3 object against fsspec's cat of it
	$(VPY) -m benchmarks.bench_remote

bench: bench-remote
