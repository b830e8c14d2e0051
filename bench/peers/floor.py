"""The floor: the least work any converter of this file does, pyarrow's multithreaded CSV read and Parquet write
of the same wide table, with their imports (no frame of the contract: it is timed, not compared)."""

import sys

import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

pq.write_table(pa_csv.read_csv(sys.argv[1]), sys.argv[2])
