"""The command line: `pairscores score INPUT ...`, also run as `python -m pairscores`."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from pairscores._arrays import SCORES

EXAMPLES = """\
examples:
  pairscores score pairs.parquet -o scores.parquet
      the mean absolute value of each source's pairs, from columns "source" and "value"
  pairscores score edges.csv.gz --source cell --value distance --score median > medians.csv
      the median distance of each cell, as CSV on stdout
  pairscores score folder/ --value weight similarity --score mean median --memory 2GiB -o scores.csv
      two columns and two scores each, within a budget of 2 GiB

Input is a Parquet file or folder, a CSV or TSV file (gzip allowed) or an Arrow IPC/Feather file, in any row
order; input larger than the memory budget is spilled to a temporary folder (under TMPDIR) by key range.
Output is Parquet for .parquet, TSV for .tsv, otherwise CSV; without -o, CSV on stdout.
"""


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="pairscores", description="Per-source mean and median scores of values attached to pairs."
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    score = commands.add_parser(
        "score",
        help="score every source of a pair list in a file",
        description="Score every source of a pair list in a file, within a memory budget whatever its size.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    score.add_argument("input", metavar="INPUT", help="the pair list: Parquet, CSV, TSV or Arrow IPC")
    score.add_argument("-o", "--output", metavar="OUTPUT", help="where to write the scores (default: CSV on stdout)")
    score.add_argument("--source", default="source", metavar="S", help='the source column (default: "source")')
    score.add_argument(
        "--value", nargs="+", default=["value"], metavar="V", help='the value column or columns (default: "value")'
    )
    score.add_argument(
        "--score", nargs="+", default=["mean"], choices=SCORES, metavar="{mean,median}", help="the statistics"
    )
    score.add_argument("--memory", metavar="BYTES", help='the memory budget, like "2GiB" (default: a quarter of RAM)')
    score.add_argument("--threads", type=int, metavar="N", help="worker threads (default: the CPUs available)")
    score.add_argument("--quiet", action="store_true", help="no progress bar")
    return top


def main(argv: Sequence[str] | None = None) -> int:
    arguments = parser().parse_args(argv)
    try:
        from pairscores._files import score_file

        score_file(
            arguments.input,
            arguments.source,
            arguments.value,
            arguments.score,
            output=arguments.output if arguments.output is not None else "-",
            memory=arguments.memory,
            threads=arguments.threads,
            progress=False if arguments.quiet else None,
        )
    except BrokenPipeError:
        # The reader of stdout has gone (a pipe into head, say): nothing is left to tell anyone.
        sys.stdout = None
        return 0
    except KeyboardInterrupt:
        print("pairscores: interrupted", file=sys.stderr)
        return 130
    except ImportError as error:
        print(f"pairscores: error: {error}; install pairscores[files] for files", file=sys.stderr)
        return 1
    except (OSError, ValueError, TypeError, MemoryError) as error:
        message = str(error).splitlines()[0] if str(error) else type(error).__name__
        print(f"pairscores: error: {message}", file=sys.stderr)
        return 1
    return 0
