"""Translating requested PX_* fields into vendor names."""

import pytest

import orvane_data.coerce as coerce

from conftest import Counted, collide_before, compared_by, entries

VENDOR = {"PX_OPEN": "open", "PX_LAST": "close", "PX_VOLUME": "volume"}
translate = coerce.map_px_fields_to_vendor


@pytest.mark.parametrize(
    "flds, mapping, expected",
    [
        (["PX_LAST", "PX_OPEN"], VENDOR, ["close", "open"]),
        (("PX_VOLUME", "PX_LAST", "PX_VOLUME"), VENDOR, ["volume", "close", "volume"]),
        (iter(["PX_OPEN"]), VENDOR, ["open"]),
        ({"PX_LAST": 0}, VENDOR, ["close"]),
        ([], VENDOR, []),
        ((), {}, []),
        (iter([]), {}, []),
        ("ab", {"a": 1, "b": 2}, [1, 2]),
        ([1, None, (1, 2)], {1: None, None: 2.5, (1, 2): "t"}, [None, 2.5, "t"]),
    ],
    ids=["list", "tuple-with-repeats", "iterator", "dict", "empty-list", "empty-tuple", "exhausted", "str",
         "non-str-keys-and-values"],
)
def test_translation_follows_the_request(flds, mapping, expected):
    assert translate(flds, mapping) == expected


def test_returned_values_are_the_stored_objects():
    value = object()
    result = translate(["k", "k"], {"k": value})
    assert result[0] is value and result[1] is value
    assert type(result) is list


class Formatted:
    def __format__(self, spec):
        return f"<formatted {spec!r}>"

    def __hash__(self):
        return 1


def refusal(field, allowed):
    return f"Unsupported field `{field}`. Allowed: {allowed}"


@pytest.mark.parametrize(
    "flds, mapping, message",
    [
        (["PX_OPEN", "PX_HIGH"], VENDOR, refusal("PX_HIGH", "['PX_LAST', 'PX_OPEN', 'PX_VOLUME']")),
        (["Q"], {"B": 1, "D": 2, "A": 3}, refusal("Q", "['A', 'B', 'D']")),
        (["px_open"], VENDOR, refusal("px_open", "['PX_LAST', 'PX_OPEN', 'PX_VOLUME']")),
        ([" PX_OPEN"], VENDOR, refusal(" PX_OPEN", "['PX_LAST', 'PX_OPEN', 'PX_VOLUME']")),
        (["x"], {}, refusal("x", "[]")),
        ([42], {7: "a", 3: "b"}, refusal("42", "[3, 7]")),
        ([None], {"a": 1}, refusal("None", "['a']")),
        ([1.5], {"a": 1}, refusal("1.5", "['a']")),
        ([Formatted()], {"a": 1}, refusal("<formatted ''>", "['a']")),
        ("abz", {"a": 1, "b": 2}, refusal("z", "['a', 'b']")),
    ],
    ids=["first-unknown", "sorted-keys", "case", "blanks", "empty-map", "int", "none", "float", "custom-format",
         "str-by-character"],
)
def test_refusal_names_the_first_unknown_item(flds, mapping, message):
    with pytest.raises(ValueError) as excinfo:
        translate(flds, mapping)
    assert excinfo.type is ValueError
    assert excinfo.value.args == (message,)
    assert excinfo.value.__cause__ is None
    assert entries(excinfo) == ["orvane_data.coerce.map_px_fields_to_vendor"]


@pytest.mark.parametrize(
    "flds, mapping, error, match",
    [
        (5, VENDOR, TypeError, "not iterable"),
        ([["PX_OPEN"]], VENDOR, TypeError, "unhashable"),
        (["nope"], {"a": 1, 2: "b"}, TypeError, "'<' not supported"),
    ],
    ids=["not-iterable", "unhashable-item", "unorderable-keys"],
)
def test_other_failures_propagate_unchanged(flds, mapping, error, match):
    with pytest.raises(error, match=match) as excinfo:
        translate(flds, mapping)
    assert entries(excinfo) == ["orvane_data.coerce.map_px_fields_to_vendor"]


def test_formatting_failure_replaces_the_refusal():
    class Unformattable:
        def __format__(self, spec):
            raise ArithmeticError("cannot format")

    with pytest.raises(ArithmeticError, match="cannot format"):
        translate([Unformattable()], {"a": 1})


def test_generator_is_drawn_up_to_the_refused_item():
    drawn = []

    def fields():
        for f in ["PX_OPEN", "PX_LAST", "BAD", "PX_VOLUME"]:
            drawn.append(f)
            yield f

    gen = fields()
    with pytest.raises(ValueError, match="`BAD`"):
        translate(gen, VENDOR)
    assert drawn == ["PX_OPEN", "PX_LAST", "BAD"]
    assert next(gen) == "PX_VOLUME"


def test_errors_raised_while_drawing_propagate():
    def fields():
        yield "PX_OPEN"
        raise KeyboardInterrupt("stop")

    with pytest.raises(KeyboardInterrupt):
        translate(fields(), VENDOR)


def test_each_item_is_looked_up_twice_and_the_map_is_only_read():
    hashes = []

    class Key(str):
        def __hash__(self):
            hashes.append(str(self))
            return str.__hash__(self)

    mapping = {"PX_OPEN": "open"}
    snapshot = dict(mapping)
    assert translate([Key("PX_OPEN")], mapping) == ["open"]
    assert hashes == ["PX_OPEN", "PX_OPEN"]  # membership test, then the fetch
    assert mapping == snapshot


def compared_key_map():
    mapping = {Counted("PX_OPEN"): "open"}
    return mapping, lambda: Counted.compared


def collider_map():
    mapping = {"PX_OPEN": "open"}
    collider = collide_before(mapping, "PX_OPEN")
    return mapping, lambda: collider.compared


# Exact str items: when a key's own == runs in a lookup, each item is still
# looked up twice (a single lookup would call it half as often), as often as
# the same two lookups made in Python compare.
@pytest.mark.parametrize("shape", [list, tuple])
@pytest.mark.parametrize("make", [compared_key_map, collider_map], ids=["str-subclass-key", "colliding-key"])
def test_keys_that_run_python_code_keep_both_lookups(shape, make):
    mapping, counter = make()
    flds = shape(["PX_OPEN"] * 3)
    expected = compared_by(counter, lambda: [("PX_OPEN" in mapping, mapping["PX_OPEN"]) for _ in flds])
    assert expected >= 6
    assert compared_by(counter, lambda: translate(flds, mapping)) == expected


# An item that is not an exact str may change the map while it is looked up;
# the exact str items after it are looked up twice again.
@pytest.mark.parametrize("before", [[], ["PX_LAST"]], ids=["first", "after-one"])
def test_a_map_changed_during_the_walk_is_looked_up_in_both_steps(before):
    mapping = {"PX_OPEN": "open", "PX_LAST": "close"}
    translated = []

    class Replacing(str):
        replaced = False

        def __hash__(self):
            if not self.replaced:
                self.replaced = True
                del mapping["PX_LAST"]
                mapping[Counted("PX_LAST")] = "close"
            return str.__hash__(self)

    flds = [*before, Replacing("PX_OPEN"), "PX_LAST", "PX_LAST"]
    counter = lambda: Counted.compared  # noqa: E731
    made = compared_by(counter, lambda: translated.extend(translate(flds, mapping)))
    assert translated == ["close"] * len(before) + ["open", "close", "close"]
    assert made == compared_by(counter, lambda: [("PX_LAST" in mapping, mapping["PX_LAST"]) for _ in range(2)])


class Vanishing:
    """Equal to the stored key only once: the fetch then misses."""

    def __init__(self):
        self.seen = 0

    def __hash__(self):
        return 0

    def __eq__(self, other):
        self.seen += 1
        return self.seen == 1


# hash(0) == 0 and hash((0,)) == hash((Vanishing(),)): both lookups compare
# the item with the stored key. A tuple is the one argument of its KeyError.
@pytest.mark.parametrize("wrap", [lambda item: item, lambda item: (item,)], ids=["item", "tuple"])
def test_key_removed_between_test_and_fetch_raises_key_error(wrap):
    item = wrap(Vanishing())
    mapping = {wrap(0): "zero"}
    with pytest.raises(KeyError) as excinfo:
        translate([item], mapping)
    assert excinfo.value.args == (item,)


# Each lookup of the first item changes the list; it is looked up twice.
@pytest.mark.parametrize(
    "rest, change, expected",
    [
        (["b", "c"], list.pop, [1]),  # only "a" is left
        ([], lambda flds: flds.append("b"), [1, 2, 2]),  # two "b"s added behind it
        (["b"], list.clear, [1]),  # the list lets go of "a" while it is looked up
    ],
    ids=["shrinks", "grows", "clears"],
)
def test_list_changed_during_translation_is_followed_like_a_for_loop(rest, change, expected):
    flds, seen = [], []

    class Changing(str):
        def __hash__(self):
            seen.append("hashed")
            change(flds)
            return str.__hash__(self)

        def __del__(self):
            seen.append("released")

    flds += [Changing("a"), *rest]
    assert translate(flds, {"a": 1, "b": 2, "c": 3}) == expected
    # held through both of its lookups, even once the list has let go of it
    assert seen[:2] == ["hashed", "hashed"]


def test_sorting_for_the_message_is_stable_and_uses_the_keys_order():
    class Rank:
        def __init__(self, rank, label):
            self.rank, self.label = rank, label

        def __lt__(self, other):
            return self.rank < other.rank

        def __repr__(self):
            return self.label

        def __hash__(self):
            return hash(self.label)

    mapping = {Rank(2, "z"): 1, Rank(1, "b"): 2, Rank(1, "a"): 3}
    with pytest.raises(ValueError) as excinfo:
        translate(["?"], mapping)
    assert str(excinfo.value) == refusal("?", "[b, a, z]")
