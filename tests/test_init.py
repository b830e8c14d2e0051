"""Loading the module: one module object per process, and a clean start after a failed import.

Each case runs in a fresh interpreter, since the module keeps process-wide state.
"""

import subprocess
import sys
import textwrap

import pytest

import orvane_data.coerce as coerce

from conftest import build_variant
from signatures import NAMES

INIT_ENTRY = "init orvane_data.coerce"


PRELUDE = """
import importlib, sys, traceback
def entries(exc):
    tb, names = exc.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "orvane_data/coerce":
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names
"""


def run(code, *options):
    result = subprocess.run(
        [sys.executable, *options, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout




def test_namespace_holds_the_names_in_binding_order():
    ns = list(vars(coerce))
    ours = [n for n in ns if n not in ("__spec__",)]
    assert ours == [
        "__name__", "__doc__", "__package__", "__loader__", "__file__", "__builtins__",
        "Dict", "Optional", "Union", "pd", "attach_orvane_meta", "is_intraday_freq", "normalize_daily_index",
        "PX_TO_OHLCV", "VENDOR_BAR_TO_PX", *NAMES, "__test__",
    ]
    import builtins
    import typing

    import pandas

    import orvane_data._time_utils as time_utils
    import orvane_data.fields as fields

    assert coerce.__builtins__ is builtins
    assert coerce.Dict is typing.Dict and coerce.pd is pandas
    assert coerce.is_intraday_freq is time_utils.is_intraday_freq
    assert coerce.VENDOR_BAR_TO_PX is fields.VENDOR_BAR_TO_PX
    assert coerce.__test__ == {}
    assert coerce.__package__ == "orvane_data"
    assert coerce.__loader__ is coerce.__spec__.loader
    assert coerce.__file__ == coerce.__spec__.origin
    assert "__path__" not in vars(coerce)


def test_second_import_and_reload_give_the_same_module_without_importing_again():
    out = run("""
    import orvane_data.coerce as first
    functions = [first.rename_with_map, first.px_to_ohlcv_columns]
    # forget the module and a companion: a new import must not import the companion again
    del sys.modules["orvane_data.coerce"], sys.modules["orvane_data._time_utils"]
    import orvane_data.coerce as second
    assert second is first
    assert [second.rename_with_map, second.px_to_ohlcv_columns] == functions
    assert "orvane_data._time_utils" not in sys.modules
    assert importlib.reload(second) is first
    assert first.rename_with_map is functions[0]
    print("ok")
    """)
    assert out.strip() == "ok"


def test_loading_under_another_name_registers_and_returns_the_one_module():
    out = run("""
    import importlib.util, orvane_data, os, glob
    path = glob.glob(os.path.join(os.path.dirname(orvane_data.__file__), "coerce*.so"))[0]
    spec = importlib.util.spec_from_file_location("alias.coerce", path)
    alias = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alias)
    assert alias.__name__ == "alias.coerce"
    assert sys.modules["orvane_data.coerce"] is alias
    import orvane_data.coerce as coerce
    assert coerce is alias
    assert coerce.rename_with_map.__module__ == "orvane_data.coerce"
    again = importlib.util.module_from_spec(importlib.util.spec_from_file_location("other.coerce", path))
    assert again is alias
    print("ok")
    """)
    assert out.strip() == "ok"


def test_missing_companion_fails_with_the_init_entry_and_a_later_import_succeeds():
    out = run("""
    class Block:
        def find_spec(self, name, path=None, target=None):
            if name == "orvane_data.fields":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
    blocker = Block()
    sys.meta_path.insert(0, blocker)
    try:
        import orvane_data.coerce
    except ModuleNotFoundError as exc:
        print(type(exc).__name__, exc.name, entries(exc))
    print(all(m in sys.modules for m in ("typing", "pandas", "orvane_data._time_utils")))
    print("orvane_data.coerce" in sys.modules)
    sys.meta_path.remove(blocker)
    import orvane_data.coerce as coerce
    print(coerce.map_px_fields_to_vendor(["PX_LAST"], {"PX_LAST": "close"}))
    """)
    assert out.splitlines() == [
        f"ModuleNotFoundError orvane_data.fields ['{INIT_ENTRY}']", "True", "False", "['close']"]


def test_failed_load_under_another_name_leaves_no_module_behind():
    out = run("""
    import importlib.util, orvane_data, os, glob
    path = glob.glob(os.path.join(os.path.dirname(orvane_data.__file__), "coerce*.so"))[0]
    sys.modules["orvane_data.fields"] = None  # the companion cannot be imported
    spec = importlib.util.spec_from_file_location("alias.coerce", path)
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except ImportError as exc:
        print(type(exc).__name__, entries(exc))
    print("orvane_data.coerce" in sys.modules)
    del sys.modules["orvane_data.fields"]
    import orvane_data.coerce as coerce
    print(coerce.__name__, coerce.rename_with_map.__module__)
    """)
    assert out.splitlines() == [
        f"ModuleNotFoundError ['{INIT_ENTRY}']", "False", "orvane_data.coerce orvane_data.coerce"]


def test_missing_name_fails_and_a_registered_submodule_is_the_fallback():
    out = run("""
    import types
    import orvane_data._time_utils as real
    fake = types.ModuleType("orvane_data._time_utils")
    fake.attach_orvane_meta = real.attach_orvane_meta
    fake.normalize_daily_index = real.normalize_daily_index
    sys.modules["orvane_data._time_utils"] = fake
    try:
        import orvane_data.coerce
    except ImportError as exc:
        print(type(exc).__name__, exc, entries(exc), exc.__cause__, exc.__suppress_context__)
    sub = types.ModuleType("orvane_data._time_utils.is_intraday_freq")
    sys.modules["orvane_data._time_utils.is_intraday_freq"] = sub
    import orvane_data.coerce as coerce
    print(coerce.is_intraday_freq is sub)
    """)
    lines = out.splitlines()
    assert lines[0] == f"ImportError cannot import name is_intraday_freq ['{INIT_ENTRY}'] None False"
    assert lines[1] == "True"


def test_execute_step_on_another_module_is_refused():
    out = run("""
    import ctypes, types
    import orvane_data.coerce as coerce
    lib = ctypes.PyDLL(coerce.__file__)
    lib.PyInit_coerce.restype = ctypes.c_void_p
    definition = lib.PyInit_coerce()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    assert exec_def(coerce, definition) == 0  # the recorded module: nothing to do
    try:
        exec_def(types.ModuleType("other"), definition)
    except RuntimeError as exc:
        print(exc, entries(exc))
    print(sys.modules["orvane_data.coerce"] is coerce, coerce.rename_vendor_bars_to_px.__name__)
    """)
    assert out.splitlines() == [
        "Module 'coerce' has already been imported. Re-initialisation is not supported. []",
        "True rename_vendor_bars_to_px",
    ]


def test_second_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    code = """
    import _testcapi
    import orvane_data.coerce
    print(_testcapi.run_in_subinterp("import orvane_data.coerce"))
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    assert result.stdout.strip() == "-1"
    assert ("ImportError: Interpreter change detected - this module can only be loaded into one interpreter"
            " per process.") in result.stderr


def test_no_warning_on_the_interpreter_it_was_built_for():
    assert run("import orvane_data.coerce; print('ok')", "-W", "error").strip() == "ok"


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    """The extension built as if for another minor version of Python."""
    other = f"{sys.version_info.major}.{sys.version_info.minor + 1}"
    return build_variant(tmp_path_factory, f"ORVANE_BUILT_FOR_VERSION={other}"), other


def test_version_warning_text_and_a_warning_turned_error(mismatched_build):
    path, other = mismatched_build
    runtime = f"{sys.version_info.major}.{sys.version_info.minor}"
    out = run(f"""
    import importlib.util, warnings
    import orvane_data  # the package, so the companions can be imported
    def load():
        spec = importlib.util.spec_from_file_location("orvane_data.coerce", {path!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            load()
        except RuntimeWarning as exc:
            print("error", exc, entries(exc))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        module = load()
    print(len(caught), caught[0].category.__name__, caught[0].message)
    print(module.map_px_fields_to_vendor(["a"], {{"a": 1}}))
    """)
    message = (f"compile time Python version {other} of module 'orvane_data.coerce' does not match"
               f" runtime version {runtime}")
    assert out.splitlines() == [f"error {message} []", f"1 RuntimeWarning {message}", "[1]"]
