"""map_px_fields_to_vendor keeps whether a map's keys are all exact str for
as long as the map is unchanged.

Each case calls the function once on a map of exact str keys (so that the
answer is kept), changes the map, or lets it go and makes another, and calls
again. Whatever the change, the calls after it must do what the same steps
written in Python do: the same result or the same error, and the same
comparisons run by keys whose == is Python code, in the same order (a kept
answer gone stale would skip the membership test and compare half as often,
or fetch a key that the test would have found gone).
"""

import subprocess
import sys
from pathlib import Path

import pytest

import orvane_data.coerce as coerce


def by_hand(flds, mapping):
    out = []
    for f in flds:
        if f not in mapping:
            raise ValueError(f"Unsupported field `{f}`. Allowed: {sorted(mapping)}")
        out.append(mapping[f])
    return out


class Spy(str):
    """A str subclass key that logs each comparison made with it, then calls
    `then(count)` (count: its comparisons so far)."""

    def __new__(cls, text, log, then=None):
        self = super().__new__(cls, text)
        self.log, self.then, self.count = log, then, 0
        return self

    def __eq__(self, other):
        self.count += 1
        self.log.append(f"{str(self)} == {other}")
        if self.then:
            self.then(self.count)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Loud:
    """A key that is not a str: hashes like `name`, equals nothing, and logs
    each comparison made with it."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(f"loud {self.name} == {other}")
        return False

    def __repr__(self):
        return f"Loud({self.name})"

    def __lt__(self, other):
        return repr(self) < repr(other)

    def __gt__(self, other):
        return repr(self) > repr(other)


def fresh_map():
    return {"PX_OPEN": "open", "PX_LAST": "close", "PX_VOLUME": "volume"}


def attempt(translate, flds, mapping):
    try:
        return ("result", translate(flds, mapping))
    except Exception as exc:  # the outcome compared is the error's type and arguments
        return (type(exc).__name__, exc.args)


# Changes: change(translate, held, log) with held = [the map]; whatever held[0]
# is afterwards is the map of the next calls.


def add(key_of, value="high"):
    def change(translate, held, log):
        held[0][key_of(log)] = value

    return change


def spy_high(log):
    return Spy("PX_HIGH", log)


def loud_before_last(translate, held, log):
    """A non-str key ahead of the entry PX_LAST: each lookup of PX_LAST
    compares with it first."""
    mapping = held[0]
    value = mapping.pop("PX_LAST")
    mapping[Loud("PX_LAST", log)] = None
    mapping["PX_LAST"] = value


def vanishing_on_fetch(translate, held, log):
    """A key that equals PX_HIGH at the membership test and is gone at the fetch."""
    mapping = held[0]

    def then(count):
        if count == 2:
            del mapping[spy]

    spy = Spy("PX_HIGH", log, then)
    mapping[spy] = "high"


def cleared_and_updated(translate, held, log):
    """Emptied, then filled from another dict at once (a copy of its table)."""
    held[0].clear()
    held[0].update({"PX_OPEN": "open", spy_high(log): "high"})


def updated(translate, held, log):
    held[0].update({"PX_LAST": "last", spy_high(log): "high"})


def merged(translate, held, log):
    held[0] |= {spy_high(log): "high"}


def set_default(translate, held, log):
    held[0].setdefault(spy_high(log), "high")


def deleted(translate, held, log):
    del held[0]["PX_LAST"]


def emptied(translate, held, log):
    held[0].clear()


def popped_and_refilled(translate, held, log):
    held[0].popitem()
    held[0][1] = "one"


def added_by_the_callee(translate, held, log):
    """The first call's own item adds the key, while it is looked up: after
    the check made at the start of that call."""
    mapping = held[0]

    class Adding(str):
        def __hash__(self):
            if not any(type(key) is Spy for key in mapping):
                mapping[spy_high(log)] = "high"
            return str.__hash__(self)

    log.append(attempt(translate, ["PX_OPEN", Adding("PX_LAST"), "PX_LAST"], mapping))


def another_map_between(translate, held, log):
    """Another map checked meanwhile (which the module now keeps the answer
    for), then this one changed."""
    log.append(attempt(translate, ["PX_OPEN"], {"PX_OPEN": "other"}))
    held[0][spy_high(log)] = "high"


def rechecked_then_changed(translate, held, log):
    """Changed, checked again (the answer kept anew), then changed again."""
    held[0]["PX_HIGH"] = "high"
    log.append(attempt(translate, ["PX_OPEN", "PX_HIGH"], held[0]))
    del held[0]["PX_HIGH"]
    held[0][spy_high(log)] = "high"


def replaced_at_the_same_address(translate, held, log):
    """The map released and a new one made in its place (a released dict's
    memory is the next one's, as a rule), checked, then given a key that runs
    Python code."""
    address = id(held[0])
    held[0] = None
    kept = []
    for _ in range(100):
        mapping = {"PX_OPEN": "open", "PX_LAST": "close"}
        if id(mapping) == address:
            break
        kept.append(mapping)
    log.append(("same address", id(mapping) == address))
    log.append(attempt(translate, ["PX_OPEN", "PX_LAST"], mapping))
    mapping[spy_high(log)] = "high"
    held[0] = mapping


# (id, change, the fields of the calls after it)
CASES = [
    ("str-subclass-key-added", add(spy_high), ["PX_OPEN", "PX_HIGH", "PX_LAST"]),
    ("str-subclass-key-added-refused", add(spy_high), ["PX_OPEN", "PX_HIGH", "PX_BOGUS"]),
    ("int-key-added", add(lambda log: 7), ["PX_OPEN", "PX_LAST"]),
    ("int-key-added-refused", add(lambda log: 7), ["PX_OPEN", "PX_BOGUS"]),
    ("colliding-key-ahead", loud_before_last, ["PX_OPEN", "PX_LAST", "PX_LAST"]),
    ("colliding-key-ahead-refused", loud_before_last, ["PX_LAST", "PX_BOGUS"]),
    ("key-gone-at-the-fetch", vanishing_on_fetch, ["PX_OPEN", "PX_HIGH"]),
    ("cleared-and-updated", cleared_and_updated, ["PX_OPEN", "PX_HIGH"]),
    ("updated", updated, ["PX_LAST", "PX_HIGH"]),
    ("merged", merged, ["PX_HIGH", "PX_OPEN"]),
    ("setdefault", set_default, ["PX_OPEN", "PX_HIGH"]),
    ("deleted", deleted, ["PX_OPEN", "PX_LAST"]),
    ("cleared", emptied, ["PX_OPEN"]),
    ("popped-and-int-key-added", popped_and_refilled, ["PX_OPEN", "PX_LAST"]),
    ("added-by-the-callee", added_by_the_callee, ["PX_OPEN", "PX_HIGH"]),
    ("another-map-between", another_map_between, ["PX_HIGH", "PX_OPEN"]),
    ("rechecked-then-changed", rechecked_then_changed, ["PX_OPEN", "PX_HIGH"]),
    ("released-and-replaced", replaced_at_the_same_address, ["PX_OPEN", "PX_HIGH"]),
]


def run(translate, change, flds):
    log = []
    held = [fresh_map()]
    outcomes = [attempt(translate, ["PX_OPEN", "PX_LAST"], held[0])]  # the answer is kept now
    change(translate, held, log)
    for shape in (list, tuple, list):  # the last after the map was checked again
        outcomes.append(attempt(translate, shape(flds), held[0]))
        log.append("--")
    return outcomes, log


@pytest.mark.parametrize("change, flds", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_calls_after_a_change_do_what_python_does(change, flds):
    assert run(coerce.map_px_fields_to_vendor, change, flds) == run(by_hand, change, flds)


def test_a_released_map_is_replaced_at_its_address():
    """What the released-and-replaced case relies on, to test what it means to."""
    outcomes, log = run(coerce.map_px_fields_to_vendor, replaced_at_the_same_address, ["PX_OPEN"])
    assert ("same address", True) in log


def test_with_no_dict_watcher_left_every_call_checks_again():
    """An interpreter whose dict watchers are all taken before the module is
    imported: nothing is kept, and the cases still hold."""
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("no dict watchers before 3.12")
    script = (
        "import sys, _testcapi\n"
        f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "try:\n"
        "    while True:\n"
        "        _testcapi.add_dict_watcher(0)\n"
        "except RuntimeError:\n"
        "    pass\n"
        "import orvane_data.coerce as coerce\n"
        "import test_translate_kept as t\n"
        "for name, change, flds in t.CASES:\n"
        "    assert t.run(coerce.map_px_fields_to_vendor, change, flds) == t.run(t.by_hand, change, flds), name\n"
        "print('held')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "held\n", "")
