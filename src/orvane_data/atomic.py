"""Atomic writes: each file written under a temporary name beside its target, renamed onto it when it is whole.

A run that writes several files (the frame, the check's report, its
pictures) writes them as one :class:`Writes`: each is renamed into place only
once every one of them is written, so a run that fails part-way leaves none of
them, new or replaced, and no temporary file behind (an interruption
included). Beside them, the refusal of an output that is its own input.
"""

from __future__ import annotations

import os
import sys
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager

from orvane_data.errors import InputError

__all__ = ["Writes", "atomic_path", "refuse_overwriting", "refuse_unmakeable", "temporary_of", "together"]


def _current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# mkstemp creates its file readable by the owner only; a finished output
# gets the mode any other new file would get.
_FILE_MODE = 0o666 & ~_current_umask()


_TEMPORARY = ".tmp"


def temporary_of(name: str) -> str | None:
    """The output name whose temporary file ``name`` is (".x.parquet.k3j9_a2q.tmp": "x.parquet"), else None.

    A writer killed mid-write leaves its temporary file behind.
    """
    if not (name.startswith(".") and name.endswith(_TEMPORARY)):
        return None
    target, dot, _ = name[1 : -len(_TEMPORARY)].rpartition(".")  # mkstemp's random part has no dot
    return target if dot and target else None


def refuse_unmakeable(directory: str, option: str) -> None:
    """InputError where ``directory`` is no directory and cannot be made one: a file stands at it or above it."""
    path = os.path.abspath(directory)
    while not os.path.lexists(path) and os.path.dirname(path) != path:
        path = os.path.dirname(path)
    if os.path.lexists(path) and not os.path.isdir(path):
        where = "" if path == os.path.abspath(directory) else f" ({path} is a file)"
        raise InputError(f"{option} {directory}: not a directory{where}")


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class Writes:
    """Files written under temporary names, renamed onto their targets together by :meth:`commit`."""

    def __init__(self) -> None:
        self._written: list[tuple[str, str]] = []  # (temporary, target), in the order they were written

    @contextmanager
    def path(self, target: str, option: str = "--out") -> Iterator[str]:
        """A temporary path beside ``target``, kept for :meth:`commit` when the block succeeds, removed otherwise.

        ``option`` names the flag that a missing directory is refused for.
        """
        directory = os.path.dirname(os.path.abspath(target))
        if not os.path.isdir(directory):
            raise InputError(f"{option} {target}: no such directory {directory}")
        # Refused now, not when the files are renamed: by then another may
        # be in place already.
        if os.path.isdir(target):
            raise InputError(f"{option} {target}: is a directory")
        handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.", suffix=_TEMPORARY)
        os.close(handle)
        try:
            yield temporary
        except BaseException:
            _remove(temporary)
            raise
        self._written.append((temporary, target))

    def commit(self) -> None:
        """Every file written renamed onto its target."""
        while self._written:
            temporary, target = self._written.pop(0)
            try:
                os.chmod(temporary, _FILE_MODE)
                os.replace(temporary, target)
            except BaseException:
                _remove(temporary)
                self.discard()
                raise

    def discard(self) -> None:
        """Every file written and not yet renamed removed."""
        while self._written:
            _remove(self._written.pop()[0])


@contextmanager
def together() -> Iterator[Writes]:
    """Writes renamed into place when the block succeeds, and removed, every one, when it does not."""
    writes = Writes()
    try:
        yield writes
    except BaseException:
        writes.discard()
        raise
    writes.commit()


@contextmanager
def atomic_path(target: str, option: str = "--out", writes: Writes | None = None) -> Iterator[str]:
    """A temporary path beside ``target``, renamed onto it when the block succeeds and removed otherwise.

    With ``writes``, the rename waits for ``writes`` to be committed with
    the run's other files.
    """
    if writes is not None:
        with writes.path(target, option) as temporary:
            yield temporary
        return
    with together() as alone, alone.path(target, option) as temporary:
        yield temporary


def refuse_overwriting(source: str, target: str, option: str = "--out") -> None:
    """Refuse an output that is the input itself, by any path to it (a symlink, a hard link, ``..``).

    stdin is an input like any other: ``- --out in.csv < in.csv`` would
    truncate the very file being read, so its file is compared too.
    """
    if target == "-":
        return
    try:
        found = os.fstat(sys.stdin.fileno()) if source == "-" else os.stat(source)
        same = os.path.samestat(found, os.stat(target))
    except (OSError, ValueError):  # one of them does not exist (yet), or stdin is closed: not one file
        return
    if same:
        shown = "stdin's file" if source == "-" else source
        raise InputError(
            f"{option} {target}: that is the input {shown}; writing it would destroy the input: give another name"
        )
