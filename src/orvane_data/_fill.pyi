from typing import Any

def scatter_field(
    frame: Any, cells: Any, values: Any, field: int, n_stamps: int, gaps: bool, threads: int, /
) -> None: ...
