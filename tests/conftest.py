import contextlib
import os
import shutil
import subprocess
import sys
import sysconfig

import traceback
from pathlib import Path

import pandas as pd
import pytest

import orvane_data.coerce as coerce
from orvane_data import extras

# The call cases in testkit/, which the stress tools share, import as `callcases`.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "testkit"))


def entries_with_lines(excinfo):
    """(name, line) of each traceback entry that the module added to an exception."""
    tb = excinfo.tb if hasattr(excinfo, "tb") else excinfo.__traceback__
    return [(frame.f_code.co_name, line) for frame, line in traceback.walk_tb(tb)
            if frame.f_code.co_filename == "orvane_data/coerce"]


def entries(excinfo):
    """Names of the traceback entries that the module added to an exception."""
    return [name for name, _ in entries_with_lines(excinfo)]


@pytest.fixture(params=["pyarrow", "pandas"])
def reader(request, monkeypatch):
    """Run a test with pyarrow's reader and writer, and again with pandas' own."""
    if request.param == "pandas":
        monkeypatch.setattr(extras, "have_pyarrow", lambda: False)
    return request.param


class Stub:
    """A frame stand-in that records how `rename` is called."""

    def __init__(self):
        self.calls = []

    def rename(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ("renamed", args, kwargs)


@pytest.fixture
def stub():
    return Stub()


@pytest.fixture
def bars():
    """A small vendor-shaped frame with an index of its own."""
    return pd.DataFrame(
        {
            "open": [1.0, 2.0],
            "high": [1.5, 2.5],
            "low": [0.5, 1.5],
            "close": [1.2, 2.2],
            "volume": [100, 200],
            "num_trds": [7, 9],
        },
        index=pd.Index(["open", "other"], name="row"),
    )


@pytest.fixture
def namespace():
    """The module namespace, restored after the test whatever it rebinds or deletes."""
    ns = vars(coerce)
    saved = dict(ns)
    yield ns
    ns.clear()
    ns.update(saved)


def refcounts(*objs):
    return [sys.getrefcount(o) for o in objs]


def build_variant(tmp_path_factory, *defines):
    """The extension built from the sources beside the tests with CMake
    `defines` (test builds only); the path of the built module."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.exists(os.path.join(source, "CMakeLists.txt")):
        pytest.skip("the sources are not beside the tests")
    build = tmp_path_factory.mktemp("build")
    configure = [cmake, "-S", source, "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 "-DCMAKE_BUILD_TYPE=Release", *(f"-D{define}" for define in defines)]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build), "--target", "coerce"], check=True, capture_output=True)
    return str(build / f"coerce{sysconfig.get_config_var('EXT_SUFFIX')}")


@contextlib.contextmanager
def switching_often():
    """The interpreter switching threads every 10 us, so that threads
    interleave inside the calls."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


class Counted(str):
    """A str subclass key that counts the comparisons made with it."""

    compared = 0

    def __eq__(self, other):
        type(self).compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Collider:
    """A key that hashes like `name`, equals nothing, and counts the
    comparisons made with it."""

    def __init__(self, name):
        self.name, self.compared = name, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.compared += 1
        return False


def collide_before(ns, name):
    """Puts a Collider for `name` ahead of the entry `name` in ns: a lookup of
    `name` compares with it first."""
    value = ns.pop(name)
    collider = Collider(name)
    ns[collider] = None
    ns[name] = value
    return collider


def compared_by(counter, work):
    """How many comparisons `work` makes, by `counter()` before and after.
    How many one lookup makes with such a key depends on the probe sequence,
    that is on the hash seed: tests measure the same lookups made in Python."""
    start = counter()
    work()
    return counter() - start


@pytest.fixture(scope="module")
def client():
    """One two-worker local cluster for a module's tests."""
    from orvane_data import batch

    with pytest.MonkeyPatch.context() as patch:
        patch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
        with batch.open_client(workers=2) as client:
            yield client


@pytest.fixture
def on_cluster(client, monkeypatch):
    """The command line pointed at the module's cluster, as a user's environment would."""
    monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", client.scheduler.address)
    return client
