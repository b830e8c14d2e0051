"""``python -m orvane_data``: the command line of :mod:`orvane_data._cli`."""

from orvane_data._cli import main

if __name__ == "__main__":
    raise SystemExit(main())
