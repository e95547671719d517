# The conda-forge recipe, rendered and checked by rattler-build from PyPI
# (py-rattler-build, at the version of the recipe group of pyproject.toml) in
# a venv of its own. Building it needs conda-forge's channels.
RECIPE_VENV := .venv-recipe
.PHONY: recipe-check

$(RECIPE_VENV)/.ready: pyproject.toml recipe/recipe.mk
	$(call group_venv,$(RECIPE_VENV),recipe)

##@ Conda recipe
recipe-check: $(RECIPE_VENV)/.ready ## renders recipe/recipe.yaml for linux-64 and linux-aarch64 and checks it against the package version and pyproject.toml
	$(RECIPE_VENV)/bin/python recipe/check_recipe.py
