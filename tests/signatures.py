"""The functions' signatures as the tests state them, the binder's messages, and a model of binding.

One row per function: what introspection must report (test_metadata), the
errors the binder raises (test_binding) and the model that generated calls
are checked against (test_reliability) all come from here.
"""

from __future__ import annotations

import inspect
from dataclasses import dataclass


class _Required:
    """The default of a parameter that has none."""

    def __repr__(self):
        return "REQUIRED"


REQUIRED = _Required()

# The exact types of the checks; "truth" reduces a value to a bool instead.
EXACT = {"dict": dict, "dict_or_none": dict, "str_or_none": str}

NOTE = (". orvane_data.coerce checks argument types more strictly than PEP 484 and does not accept "
        "subclasses of built-in types")


@dataclass(frozen=True)
class Param:
    name: str
    annotation: str | None = None
    default: object = REQUIRED
    keyword_only: bool = False
    check: str = ""  # "", "truth", or a key of EXACT

    @property
    def required(self):
        return self.default is REQUIRED


@dataclass(frozen=True)
class Signature:
    params: tuple[Param, ...]
    returns: str
    doc: str
    locals: tuple[str, ...] = ()  # the body's local names that __code__ reports

    @property
    def names(self):
        return tuple(p.name for p in self.params)

    @property
    def positional(self):
        return sum(not p.keyword_only for p in self.params)

    @property
    def required(self):
        return sum(not p.keyword_only and p.required for p in self.params)

    @property
    def checks(self):
        """(name, check) in the order the binder makes them: truth values
        first, then the exact types, each in parameter order."""
        truths = [(p.name, p.check) for p in self.params if p.check == "truth"]
        exact = [(p.name, p.check) for p in self.params if p.check in EXACT]
        return truths + exact

    def attributes(self):
        """What a plain Python function of this signature reports:
        __defaults__, __kwdefaults__, co_varnames and the annotation keys in order."""
        defaults = tuple(p.default for p in self.params if not p.keyword_only and not p.required) or None
        kwdefaults = {p.name: p.default for p in self.params if p.keyword_only and not p.required} or None
        annotated = [p.name for p in self.params if p.annotation] + ["return"]
        return defaults, kwdefaults, self.names + self.locals, annotated

    def inspect(self):
        kinds = inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD
        return inspect.Signature(
            [inspect.Parameter(p.name, kinds[not p.keyword_only],
                               default=inspect.Parameter.empty if p.required else p.default,
                               annotation=p.annotation or inspect.Parameter.empty) for p in self.params],
            return_annotation=self.returns)


FRAME = "pd.DataFrame"
NAME_MAP = "Dict[str, str]"

SIGNATURES = {
    "rename_with_map": Signature(
        (Param("df", FRAME), Param("mapping", NAME_MAP, check="dict"),
         Param("columns", "bool", True, keyword_only=True, check="truth")),
        FRAME,
        "rename_with_map(df: pd.DataFrame, dict mapping: Dict[str, str], *, bool columns: bool = True)"
        " -> pd.DataFrame\n\nRename columns (default) or index labels using ``mapping``."),
    "rename_vendor_bars_to_px": Signature(
        (Param("df", FRAME),),
        FRAME,
        "rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame\n\n"
        "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS."),
    "map_px_fields_to_vendor": Signature(
        (Param("flds"), Param("mapping", NAME_MAP, check="dict")),
        "list",
        "map_px_fields_to_vendor(flds, dict mapping: Dict[str, str]) -> list\n\n"
        "Translate requested PX_* fields to vendor names; raise on unknown.",
        locals=("out", "f")),
    "coerce_historical_ohlcv": Signature(
        (Param("df", FRAME),
         Param("freq", "Optional[str]", None, keyword_only=True, check="str_or_none"),
         Param("output_tz", "Optional[str]", None, keyword_only=True, check="str_or_none"),
         Param("exchange_tz", "Optional[Union[str, Dict[str, str]]]", None, keyword_only=True),
         Param("frame_schema", "Optional[str]", None, keyword_only=True, check="str_or_none")),
        FRAME,
        "coerce_historical_ohlcv(df: pd.DataFrame, *, str freq: Optional[str] = None,"
        " str output_tz: Optional[str] = None, exchange_tz: Optional[Union[str, Dict[str, str]]] = None,"
        " str frame_schema: Optional[str] = None) -> pd.DataFrame\n\n"
        "Normalize daily index when applicable and attach ``orvane_meta``.\n\n"
        "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \u00d7 ``ID``.",
        locals=("resolved_freq", "index_semantics")),
    "px_to_ohlcv_columns": Signature(
        (Param("df", FRAME), Param("extra", "Optional[Dict[str, str]]", None, check="dict_or_none")),
        FRAME,
        "px_to_ohlcv_columns(df: pd.DataFrame, dict extra: Optional[Dict[str, str]] = None)"
        " -> pd.DataFrame\n\nRename PX_* columns to open/high/low/close/volume.",
        locals=("mapping",)),
}
NAMES = list(SIGNATURES)

# The function that test builds add beside the five (ORVANE_TEST_FUNCTIONS),
# with the kinds of parameter the five do not have: it hands back the
# arguments it was bound to.
PROBE = Signature(
    (Param("first"), Param("second", "bool", True, check="truth"),
     Param("need", "dict", keyword_only=True, check="dict"),
     Param("flag", default=False, keyword_only=True, check="truth")),
    "tuple",
    "binding_probe(first, bool second: bool = True, *, dict need: dict, bool flag=False) -> tuple\n\n"
    "Hand back the bound arguments.")


# ---------------------------------------------------------------------------
# The binder's messages


def count_error(name, how, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {how} {expected} positional argument{plural} ({given} given)"


def count_error_for(name, sig, given):
    """The count error of `sig` for `given` positional arguments."""
    if sig.required == sig.positional:
        return count_error(name, "exactly", sig.positional, given)
    if given < sig.required:
        return count_error(name, "at least", sig.required, given)
    return count_error(name, "at most", sig.positional, given)


def multiple_values(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected_keyword(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def keywords_not_strings(name):
    return f"{name}() keywords must be strings"


def missing_keyword_only(name, param):
    return f"{name}() needs keyword-only argument {param}"


def wrong_type(param, expected, got, subclass=False):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})" + (NOTE if subclass else "")


def type_name(value):
    """What the C API calls a type in messages: its tp_name."""
    kind = type(value)
    if kind.__flags__ & (1 << 9) or kind.__module__ == "builtins":  # a class, or a builtin
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


# ---------------------------------------------------------------------------
# Binding, as a model of the binder's rules


def model_bind(name, args, keywords, sig=None):
    """The bound arguments of a call (truth-checked ones as bools), or the
    binding error raised. `keywords` are (name, value) pairs in call order."""
    sig = sig or SIGNATURES[name]
    names = sig.names
    n = len(args)
    if n > sig.positional or (not keywords and n < sig.required):
        raise TypeError(count_error_for(name, sig, n))
    bound = dict(zip(names, args))
    for keyword, value in keywords:
        if not isinstance(keyword, str):
            raise TypeError(keywords_not_strings(name))
        # The parameters not bound by position first, each by the name's own
        # == (which may raise, or answer oddly); then those bound by position.
        param = next((p for p in names[n:] if p == keyword), None)
        if param is None:
            if any(p == keyword for p in names[:n]):
                raise TypeError(multiple_values(name, keyword))
            raise TypeError(unexpected_keyword(name, keyword))
        if param in bound:
            raise TypeError(multiple_values(name, keyword))
        bound[param] = value
    for i in range(n, sig.required):
        if names[i] not in bound:
            raise TypeError(count_error_for(name, sig, i))
    for p in sig.params:
        if p.keyword_only and p.required and p.name not in bound:
            raise TypeError(missing_keyword_only(name, p.name))
    for p in sig.params:
        if not p.required:
            bound.setdefault(p.name, p.default)
    for param, check in sig.checks:
        value = bound[param]
        if check == "truth":
            bound[param] = bool(value)
            continue
        expected = EXACT[check]
        if type(value) is not expected and not (value is None and check != "dict"):
            raise TypeError(wrong_type(param, expected.__name__, type_name(value), isinstance(value, expected)))
    return bound
