# `make docs`: the documentation site, from docs/ into build/docs/html, offline
# and with every warning an error. Sphinx and its extensions are the docs
# group of pyproject.toml, added to .venv on first use; Doxygen, which makes
# the C++ reference from include/qev/qev.hpp, comes from Debian when missing.
DOCS_OUT := build/docs/html

.PHONY: docs doxygen

##@ Documentation
doxygen:
	@command -v doxygen >/dev/null || { apt-get update -qq && apt-get install -y -qq doxygen; } \
	  || { echo "make docs needs doxygen: apt-get install doxygen"; exit 1; }

docs: $(VENV)/.ready-docs doxygen ## builds the documentation site into build/docs/html (warnings fail)
	$(INSTALL_MODULE)
	$(VPY) -m sphinx -b html -W --keep-going -n -q docs $(DOCS_OUT)
	@echo "open $(DOCS_OUT)/index.html"
