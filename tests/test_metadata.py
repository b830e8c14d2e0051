"""What the function objects report to introspection: help(), inspect and IDEs."""

import inspect
import pickle
import pydoc
import re
import sys
import types

import pytest

import orvane_data.coerce as coerce

from signatures import NAMES, SIGNATURES


@pytest.mark.parametrize("name", NAMES)
def test_names_and_docstring(name):
    function = getattr(coerce, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == "orvane_data.coerce"
    assert function.__doc__ == SIGNATURES[name].doc
    assert function.__globals__ is vars(coerce)


@pytest.mark.parametrize("name", NAMES)
def test_signature(name):
    assert inspect.signature(getattr(coerce, name)) == SIGNATURES[name].inspect()


@pytest.mark.parametrize("name", NAMES)
def test_code_defaults_and_annotations(name):
    function = getattr(coerce, name)
    sig = SIGNATURES[name]
    defaults, kwdefaults, varnames, annotated = sig.attributes()
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ == kwdefaults
    assert list(function.__annotations__) == annotated
    assert all(type(text) is str for text in function.__annotations__.values())

    code = function.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert code.co_argcount == sig.positional
    assert code.co_kwonlyargcount == len(sig.params) - sig.positional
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
        signature = SIGNATURES[name].inspect()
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
    assert inspect.signature(function) == SIGNATURES["rename_with_map"].inspect()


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
