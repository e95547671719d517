"""Renders the conda recipe with rattler-build for every platform and CPython it
targets, and checks it against the project's own statements of the same facts.

    python recipe/check_recipe.py        (from the checkout's root; `make recipe-check`)

Building it needs conda-forge's channels, which CI cannot reach: rendering
checks the recipe's schema, its expressions and selectors, and what they give
on each platform, without a solve. The version, the CPython versions, the
licence and NumPy's lower bound have their owners elsewhere (the public
header, through pyproject.toml's version provider, and pyproject.toml); the
recipe must agree with them.
"""

import re
import sys
import tomllib
from pathlib import Path

from rattler_build import PlatformConfig, RenderConfig, Stage0Recipe, VariantConfig

ROOT = Path(__file__).resolve().parent.parent
PLATFORMS = ("linux-64", "linux-aarch64")


def package_version(pyproject: dict) -> str:
    # Where the wheel's metadata takes it from: the public header, through
    # scikit-build-core's regex provider.
    provider = pyproject["tool"]["scikit-build"]["metadata"]["version"]
    found = re.search(provider["regex"], (ROOT / provider["input"]).read_text())
    return provider["result"].format(**found.groupdict())


def main() -> int:
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    project = pyproject["project"]
    version = package_version(pyproject)
    classifier = re.compile(r"Programming Language :: Python :: (3\.\d+)")
    pythons = sorted(found[1] for c in project["classifiers"] if (found := classifier.fullmatch(c)))
    oldest_numpy = min(
        (re.search(r">=([\d.]+)", d)[1] for d in project["dependencies"] if d.startswith("numpy")),
        key=lambda v: tuple(map(int, v.split("."))),
    )
    recipe = Stage0Recipe.from_file(str(ROOT / "recipe/recipe.yaml"))
    variants = VariantConfig.from_file(str(ROOT / "recipe/variants.yaml"))
    problems = []
    for platform in PLATFORMS:
        on = PlatformConfig(target_platform=platform, build_platform="linux-64", host_platform=platform)
        config = RenderConfig(on)
        variants_rendered = recipe.render(variants, config)
        rendered = [variant.recipe.to_dict() for variant in variants_rendered]
        versions = sorted({variant.variant["python"].split(".*")[0] for variant in variants_rendered})
        if versions != pythons:
            problems.append(f"{platform}: built for CPython {versions}, pyproject.toml names {pythons}")
        for r in rendered:
            if r["package"]["version"] != version:
                problems.append(f"{platform}: version {r['package']['version']}, the package's is {version}")
            if f"numpy >={oldest_numpy}" not in r["requirements"]["run"]:
                problems.append(f"{platform}: run requirements {r['requirements']['run']} lack numpy >={oldest_numpy}")
            licence = r["about"].get("license")
            if licence != project["license"]:
                problems.append(f"{platform}: licence {licence}, pyproject.toml says {project['license']}")
            if not r.get("tests"):
                problems.append(f"{platform}: no tests")
    for name in ("LICENSE", "tests/vectors/random-all-widths-16x16.qev"):
        if not (ROOT / name).is_file():
            problems.append(f"the recipe uses {name}, which is missing")
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"recipe/recipe.yaml renders for {', '.join(PLATFORMS)} and CPython {', '.join(pythons)}")
    return int(bool(problems))


if __name__ == "__main__":
    sys.exit(main())
