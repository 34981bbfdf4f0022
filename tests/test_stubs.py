import ast
import re
from pathlib import Path

import _libqel

FUNCTIONS = [
    "connection_matrix",
    "accumulate_stanza",
    "row_connections",
    "rolling_window_sum",
    "flat_index",
    "accumulate_unit",
    "accumulate_unit_with_rows",
    "apply_tensor_unit",
    "aggregate_row_connections",
    "finalize_row_connections",
    "finalize_self_connections",
    "aggregate_self_connections",
    "accumulate_unit_networks",
    "weight_rows",
]

SITE = Path(_libqel.__file__).parent


def stub_functions(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    beside = SITE / "_libqel.pyi"
    package = SITE / "_libqel-stubs"
    assert beside.read_text(encoding="utf-8") == (package / "__init__.pyi").read_text(
        encoding="utf-8"
    )
    assert (package / "py.typed").is_file()


def test_stub_names_every_function_with_its_parameters():
    functions = stub_functions(SITE / "_libqel.pyi")
    assert list(functions) == FUNCTIONS
    for name, node in functions.items():
        # The parameter list of the rendered signature, first line of __doc__.
        signature = getattr(_libqel, name).__doc__.split("\n", 1)[0]
        assert signature.startswith(f"{name}("), name
        rendered = re.findall(r"(?:^|, )(\w+): ", signature[len(name) + 1 :])
        assert [a.arg for a in node.args.args] == rendered, name
