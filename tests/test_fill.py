"""The compiled scatter of a field's values into the frame: the numpy result, in threads, and its refusals."""

import sys

import numpy as np
import pytest

from orvane_data._fill import scatter_field


def layout(n_ids=300, n_fields=3, n_stamps=700, share=0.8, seed=0):
    """A frame's rows, and each of some cells' first-field position (a bar), in a shuffled order."""
    rng = np.random.default_rng(seed)
    every = np.arange(n_ids * n_stamps)
    cells = rng.permutation(every[rng.random(len(every)) < share])
    ident, stamp = np.divmod(cells, n_stamps)
    first = (ident * n_fields * n_stamps + stamp).astype(np.int64)
    return np.empty((n_ids, n_fields * n_stamps)), first, rng.standard_normal(len(first))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("share", [0.8, 1.0])
def test_the_scatter_is_numpy_s_fancy_assignment(threads, share):
    frame, cells, values = layout(share=share)
    n_stamps = 700
    expected = np.full_like(frame, np.nan)
    for field in range(3):
        expected.reshape(-1)[cells + field * n_stamps] = values * (field + 1)
        scatter_field(frame, cells, values * (field + 1), field, n_stamps, share < 1.0, threads)
    np.testing.assert_array_equal(frame, expected)


@pytest.mark.parametrize(
    "args, error, said",
    [
        ((np.zeros((2, 4), dtype=np.float32), np.zeros(1, np.int64), np.zeros(1), 0, 2, True, 1), TypeError, "2-D float64"),
        ((np.zeros((2, 4)), np.zeros(1, np.int32), np.zeros(1), 0, 2, True, 1), TypeError, "1-D int64"),
        ((np.zeros((2, 4)), np.zeros(2, np.int64), np.zeros(1), 0, 2, True, 1), ValueError, "2 cells but 1 values"),
        ((np.zeros((2, 4)), np.zeros(1, np.int64), np.zeros(1), 2, 2, True, 1), ValueError, "field 2 of 2 stamps"),
        ((np.zeros((2, 4)), np.zeros(1, np.int64), np.zeros(1), -1, 2, True, 1), ValueError, "field must be 0 or more"),
        ((np.zeros((2, 4)), np.array([2], np.int64), np.zeros(1), 0, 2, True, 1), ValueError, "row 0's cell 2"),
        ((np.zeros((2, 4)), np.array([0, 8], np.int64), np.zeros(2), 0, 2, True, 1), ValueError, "row 1's cell 8"),
        ((np.zeros((2, 4)), np.zeros(1, np.int64), np.zeros(1), 0, 2, True), TypeError, "exactly 7 positional"),
        ((np.zeros((2, 4))[:, ::2], np.zeros(1, np.int64), np.zeros(1), 0, 1, True, 1), ValueError, "contiguous"),
    ],
)
def test_what_is_no_frame_or_no_cell_of_it_is_refused_and_nothing_written(args, error, said):
    before = args[0].copy()
    with pytest.raises(error, match=said):
        scatter_field(*args)
    np.testing.assert_array_equal(args[0], before)


def test_a_read_only_frame_is_refused():
    frame = np.zeros((2, 4))
    frame.flags.writeable = False
    with pytest.raises((BufferError, ValueError), match="writable|read-only"):
        scatter_field(frame, np.zeros(1, np.int64), np.zeros(1), 0, 2, True, 1)


def test_a_bad_cell_among_many_threads_names_the_first_and_writes_nothing():
    frame, cells, values = layout()
    cells[[5_000, 150_000]] = -3  # in two threads' parts
    frame[:] = 7.0
    with pytest.raises(ValueError, match="row 5000's cell -3"):
        scatter_field(frame, cells, values, 0, 700, True, 8)
    assert (frame == 7.0).all()


def test_the_arguments_keep_their_counts():
    frame, cells, values = layout(n_ids=4, n_stamps=10)
    held = [sys.getrefcount(arg) for arg in (frame, cells, values)]
    for _ in range(100):
        scatter_field(frame, cells, values, 1, 10, True, 2)
        with pytest.raises(ValueError):
            scatter_field(frame, cells, values[:-1], 1, 10, True, 2)
    assert [sys.getrefcount(arg) for arg in (frame, cells, values)] == held
