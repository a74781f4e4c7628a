"""Checks that every third-party module imported by the tests, the benchmarks and the examples is installed by the
extra that runs them, so that a fresh machine that installs only that extra can run them all.

Usage: python check_imports.py  (from the source tree; run in the environment the tests run in)
"""

import ast
import re
import sys
import tomllib
from importlib.metadata import packages_distributions
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIRST_PARTY = {"scores", "pairscores"}
# Which extra installs what each folder imports; the package's own dependencies serve them all.
FOLDER_EXTRAS = {"tests": "test", "bench": "bench", "examples": "files"}
# Import names of distributions that are not installed here, so that their metadata cannot say.
KNOWN_DISTRIBUTIONS = {"sklearn": "scikit-learn"}


def requirement_name(requirement):
    return re.split(r"[\s\[<>=!~;]", requirement, maxsplit=1)[0].lower().replace("_", "-")


def imported_modules(path):
    """Top-level names of the modules a file imports, pytest.importorskip included."""
    tree = ast.parse(path.read_text(), str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module.split(".")[0]
        elif (
            isinstance(node, ast.Call)
            and isinstance(node.func, ast.Attribute)
            and node.func.attr == "importorskip"
            and node.args
            and isinstance(node.args[0], ast.Constant)
        ):
            yield node.args[0].value.split(".")[0]


def main():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    always = {requirement_name(r) for r in project["dependencies"]}
    extras = {name: {requirement_name(r) for r in rs} for name, rs in project["optional-dependencies"].items()}
    distributions = packages_distributions()
    faults = []
    for folder, extra in FOLDER_EXTRAS.items():
        files = sorted((ROOT / folder).rglob("*.py"))
        local = {path.stem for path in files}
        provided = always | extras.get(extra, set())
        for path in files:
            for module in sorted(set(imported_modules(path))):
                if module in sys.stdlib_module_names or module in FIRST_PARTY or module in local:
                    continue
                names = distributions.get(module) or [KNOWN_DISTRIBUTIONS.get(module, module)]
                if not {requirement_name(name) for name in names} & provided:
                    where = f"the {extra!r} extra" if extra else "the package's dependencies"
                    faults.append(f"{path.relative_to(ROOT)} imports {module!r}, which {where} does not install")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        sys.exit(1)
    print("every third-party import of tests/, bench/ and examples/ is installed by its extra")


if __name__ == "__main__":
    main()
