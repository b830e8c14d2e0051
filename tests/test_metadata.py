"""What the function objects report to introspection: help(), inspect and IDEs."""

import inspect
import pickle
import pydoc
import re
import sys
import types

import pytest

import orvane_data.coerce as coerce


P = inspect.Parameter
NAMES = ["rename_with_map", "rename_vendor_bars_to_px", "map_px_fields_to_vendor", "coerce_historical_ohlcv",
         "px_to_ohlcv_columns"]

DOCS = {
    "rename_with_map": "rename_with_map(df: pd.DataFrame, dict mapping: Dict[str, str], *, bool columns: bool = True)"
    " -> pd.DataFrame\n\nRename columns (default) or index labels using ``mapping``.",
    "rename_vendor_bars_to_px": "rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame\n\n"
    "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS.",
    "map_px_fields_to_vendor": "map_px_fields_to_vendor(flds, dict mapping: Dict[str, str]) -> list\n\n"
    "Translate requested PX_* fields to vendor names; raise on unknown.",
    "coerce_historical_ohlcv": "coerce_historical_ohlcv(df: pd.DataFrame, *, str freq: Optional[str] = None,"
    " str output_tz: Optional[str] = None, exchange_tz: Optional[Union[str, Dict[str, str]]] = None,"
    " str frame_schema: Optional[str] = None) -> pd.DataFrame\n\n"
    "Normalize daily index when applicable and attach ``orvane_meta``.\n\n"
    "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \u00d7 ``ID``.",
    "px_to_ohlcv_columns": "px_to_ohlcv_columns(df: pd.DataFrame, dict extra: Optional[Dict[str, str]] = None)"
    " -> pd.DataFrame\n\nRename PX_* columns to open/high/low/close/volume.",
}

SIGNATURES = {
    "rename_with_map": inspect.Signature(
        [P("df", P.POSITIONAL_OR_KEYWORD, annotation="pd.DataFrame"),
         P("mapping", P.POSITIONAL_OR_KEYWORD, annotation="Dict[str, str]"),
         P("columns", P.KEYWORD_ONLY, default=True, annotation="bool")],
        return_annotation="pd.DataFrame"),
    "rename_vendor_bars_to_px": inspect.Signature(
        [P("df", P.POSITIONAL_OR_KEYWORD, annotation="pd.DataFrame")], return_annotation="pd.DataFrame"),
    "map_px_fields_to_vendor": inspect.Signature(
        [P("flds", P.POSITIONAL_OR_KEYWORD), P("mapping", P.POSITIONAL_OR_KEYWORD, annotation="Dict[str, str]")],
        return_annotation="list"),
    "coerce_historical_ohlcv": inspect.Signature(
        [P("df", P.POSITIONAL_OR_KEYWORD, annotation="pd.DataFrame"),
         P("freq", P.KEYWORD_ONLY, default=None, annotation="Optional[str]"),
         P("output_tz", P.KEYWORD_ONLY, default=None, annotation="Optional[str]"),
         P("exchange_tz", P.KEYWORD_ONLY, default=None, annotation="Optional[Union[str, Dict[str, str]]]"),
         P("frame_schema", P.KEYWORD_ONLY, default=None, annotation="Optional[str]")],
        return_annotation="pd.DataFrame"),
    "px_to_ohlcv_columns": inspect.Signature(
        [P("df", P.POSITIONAL_OR_KEYWORD, annotation="pd.DataFrame"),
         P("extra", P.POSITIONAL_OR_KEYWORD, default=None, annotation="Optional[Dict[str, str]]")],
        return_annotation="pd.DataFrame"),
}

ATTRIBUTES = {
    # name: (__defaults__, __kwdefaults__, co_varnames, annotation keys in order)
    "rename_with_map": (None, {"columns": True}, ("df", "mapping", "columns"), ["df", "mapping", "columns", "return"]),
    "rename_vendor_bars_to_px": (None, None, ("df",), ["df", "return"]),
    "map_px_fields_to_vendor": (None, None, ("flds", "mapping", "out", "f"), ["mapping", "return"]),
    "coerce_historical_ohlcv": (
        None, dict.fromkeys(["freq", "output_tz", "exchange_tz", "frame_schema"]),
        ("df", "freq", "output_tz", "exchange_tz", "frame_schema", "resolved_freq", "index_semantics"),
        ["df", "freq", "output_tz", "exchange_tz", "frame_schema", "return"]),
    "px_to_ohlcv_columns": ((None,), None, ("df", "extra", "mapping"), ["df", "extra", "return"]),
}


@pytest.mark.parametrize("name", NAMES)
def test_names_and_docstring(name):
    function = getattr(coerce, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == "orvane_data.coerce"
    assert function.__doc__ == DOCS[name]
    assert function.__globals__ is vars(coerce)


@pytest.mark.parametrize("name", NAMES)
def test_signature(name):
    assert inspect.signature(getattr(coerce, name)) == SIGNATURES[name]


@pytest.mark.parametrize("name", NAMES)
def test_code_defaults_and_annotations(name):
    function = getattr(coerce, name)
    defaults, kwdefaults, varnames, annotated = ATTRIBUTES[name]
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ == kwdefaults
    assert list(function.__annotations__) == annotated
    assert all(type(text) is str for text in function.__annotations__.values())

    code = function.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert code.co_argcount == len(SIGNATURES[name].parameters) - len(kwdefaults or ())
    assert code.co_kwonlyargcount == len(kwdefaults or ())
    assert code.co_posonlyargcount == 0
    assert code.co_filename == "orvane_data/coerce"
    assert code.co_name == code.co_qualname == name
    assert not inspect.iscoroutinefunction(function) and not inspect.isgeneratorfunction(function)


def test_multiplication_sign_is_one_character():
    doc = coerce.coerce_historical_ohlcv.__doc__
    assert doc.count("\u00d7") == 1 and "``(FLDS, DATE|DATETIME)`` \u00d7 ``ID``." in doc


def test_help_lists_the_functions_with_their_signatures():
    text = pydoc.render_doc(coerce, renderer=pydoc.plaintext)
    assert "Coerce vendor-shaped frames into the Orvane DataFrame contract." in text
    # newer pydoc folds long signatures over several lines
    flat = re.sub(r"\s+", "", text)
    for name in NAMES:
        signature = SIGNATURES[name]
        # 3.14's pydoc shows string annotations as written, without quotes
        shown = signature.format(quote_annotation_strings=False) if sys.version_info >= (3, 14) else str(signature)
        assert re.sub(r"\s+", "", f"{name}{shown}") in flat


def test_assigned_defaults_never_change_binding(stub):
    function = coerce.rename_with_map
    saved = function.__kwdefaults__, coerce.px_to_ohlcv_columns.__defaults__
    try:
        function.__kwdefaults__ = {"columns": False}
        coerce.px_to_ohlcv_columns.__defaults__ = ({"PX_LAST": "x"},)
        assert function(stub, {"a": "b"}) == ("renamed", (), {"columns": {"a": "b"}})
        function.__kwdefaults__ = None
        assert function(stub, {"a": "b"}) == ("renamed", (), {"columns": {"a": "b"}})
        assert coerce.px_to_ohlcv_columns(stub)[2]["columns"] == coerce.PX_TO_OHLCV
    finally:
        function.__kwdefaults__, coerce.px_to_ohlcv_columns.__defaults__ = saved
    assert inspect.signature(function) == SIGNATURES["rename_with_map"]


@pytest.mark.parametrize(
    "attribute, value",
    [("__defaults__", [1]), ("__kwdefaults__", [1]), ("__annotations__", 3), ("__code__", None),
     ("__name__", 1), ("__qualname__", None)],
)
def test_attributes_keep_their_types(attribute, value):
    with pytest.raises(TypeError, match=attribute):
        setattr(coerce.rename_with_map, attribute, value)


def test_function_objects_behave_like_functions():
    function = coerce.rename_with_map
    assert repr(function).startswith("<function rename_with_map at 0x")
    assert pickle.loads(pickle.dumps(function)) is function
    function.marker = 1  # functions carry a __dict__
    try:
        assert function.__dict__ == {"marker": 1}
    finally:
        del function.marker

    class Holder:
        rename = coerce.rename_with_map

    # read through an instance it binds as a method, as a plain function would
    assert Holder.rename is function
    assert Holder().rename.__func__ is function
    with pytest.raises(TypeError):
        type(function)()
