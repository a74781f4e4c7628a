"""The command line: `pairscores score INPUT ...`, also run as `python -m pairscores`."""

from __future__ import annotations

import argparse
import signal
import sys
from collections.abc import Sequence

# Nothing that imports NumPy is imported here: the signal handlers are installed before it.
from pairscores._folders import Terminated, on_sigterm
from pairscores._formats import FORMATS_BY_NAME

EXAMPLES = """\
examples:
  pairscores score pairs.parquet -o scores.parquet
      the mean absolute value of each source's pairs, from columns "source" and "value"
  pairscores score edges.csv.gz --source cell --value distance --score median > medians.csv
      the median distance of each cell, as CSV on stdout
  pairscores score folder/ --value weight similarity --score mean median --memory 2GiB -o scores.csv
      two columns and two scores each, within a budget of 2 GiB
  pairscores score knn.parquet --value distance --score q0.1 q0.9 count
      the 10th and 90th percentiles of each source's distances, and how many it has
  pairscores score links.parquet --source sample cell --value distance -o scores.parquet
      the mean distance of each (sample, cell) pair of keys
  zcat edges.csv.gz | pairscores score - --source cell --value distance --type cell=string
      CSV from stdin, the cells read as text (0012 stays 0012)

Input is a Parquet file or folder, a CSV or TSV file (gzip allowed) or an Arrow IPC/Feather file, in any row
order; input larger than the memory budget is spilled to a temporary folder (under TMPDIR) by key range.
"-" is stdin; stdin or a pipe is copied to the temporary folder as it is read, its format given by --format or
found from its first bytes. Output is Parquet for .parquet, Arrow IPC for .arrow and .feather, an Arrow IPC
stream for .arrows, TSV for .tsv, CSV for .csv or no extension, gzip-compressed for a further .gz; another
extension is refused. Without -o, CSV on stdout, each field quoted only where it needs it. The output file is
written whole or not at all: on any failure it keeps what it held. SIGINT and SIGTERM stop a run and remove its
temporary folder (exit 130 and 143).
"""


# The exit status of a run stopped by SIGTERM, as a shell reports it: 128 + the signal's number.
TERMINATED = 128 + signal.SIGTERM


def thread_count(text: str) -> int:
    try:
        threads = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
    if threads < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {threads}")
    return threads


def memory_budget(text: str) -> str:
    from pairscores._files import parse_memory

    try:
        parse_memory(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


# The options that take a list, by the attribute each fills: argparse gives such an option every word after it, so
# INPUT given last lands in the list of the last one.
LIST_OPTIONS = {"--source": "source", "--value": "value", "--score": "score", "--type": "type"}


def output_name(text: str) -> str:
    """An output whose extension no writer has is refused before any work, as any other wrong argument is."""
    from pairscores._sink import output_suffixes

    if text != "-":
        try:
            output_suffixes(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return text


def column_type(text: str) -> tuple[str, str]:
    """NAME=TYPE, a CSV column and the type it is read as."""
    from pairscores._readers import csv_types

    name, equals, kind = text.rpartition("=")
    if not equals or not name:
        raise ValueError(f"must be NAME=TYPE, like cell=string, got {text!r}")
    csv_types({name: kind})
    return name, kind


def delimiter_text(text: str) -> str:
    """One character; \\t for a tab, as a shell passes it unexpanded."""
    delimiter = "\t" if text == "\\t" else text
    if len(delimiter) != 1:
        raise argparse.ArgumentTypeError(f"must be one character, got {text!r}")
    return delimiter


def parser() -> tuple[argparse.ArgumentParser, argparse.ArgumentParser]:
    """The command line's parser and its score command's."""
    import pairscores

    top = argparse.ArgumentParser(
        prog="pairscores",
        description="Per-source scores (mean, median, quantiles, counts) of values attached to pairs.",
    )
    top.add_argument("--version", action="version", version=f"pairscores {pairscores.__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    score = commands.add_parser(
        "score",
        help="score every source of a pair list in a file",
        description="Score every source of a pair list in a file, within a memory budget whatever its size.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        # INPUT is parsed as optional so that it may follow a list option, yet it is required.
        usage="%(prog)s [-h] [-o OUTPUT] [--source S ...] [--value V ...] [--score SCORE ...] [options] INPUT",
    )
    score.add_argument(
        "input",
        nargs="?",
        metavar="INPUT",
        help="the pair list: Parquet, CSV, TSV or Arrow IPC; - for stdin, or a pipe",
    )
    score.add_argument(
        "-o",
        "--output",
        type=output_name,
        metavar="OUTPUT",
        help="where to write the scores, in the format of its extension (default: CSV on stdout)",
    )
    score.add_argument(
        "--format",
        choices=list(FORMATS_BY_NAME),
        help="the input's format, where its extension or first bytes do not say (stdin, a pipe)",
    )
    score.add_argument(
        "--delimiter", type=delimiter_text, metavar="C", help="the CSV delimiter (default: a comma, a tab for TSV)"
    )
    score.add_argument(
        "--type",
        nargs="+",
        action="extend",
        metavar="NAME=TYPE",
        help="read a CSV column as a type: string, int64, float64... (cell=string keeps 0012 as it is)",
    )
    # Each option given more than once keeps every list it is given (a default would be extended, so none is set).
    score.add_argument(
        "--source", nargs="+", action="extend", metavar="S", help='the source column or columns (default: "source")'
    )
    score.add_argument(
        "--value", nargs="+", action="extend", metavar="V", help='the value column or columns (default: "value")'
    )
    score.add_argument(
        "--score",
        nargs="+",
        action="extend",
        metavar="SCORE",
        help="the statistics: mean, median, count, or a quantile as q0.9 (default: mean)",
    )
    score.add_argument(
        "--memory",
        type=memory_budget,
        metavar="BYTES",
        help='the memory budget, like "2GiB" (default: a quarter of RAM)',
    )
    score.add_argument("--threads", type=thread_count, metavar="N", help="worker threads (default: the CPUs available)")
    score.add_argument("--quiet", action="store_true", help="no progress bar")
    return top, score


def parsed(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments, INPUT taken back from the list option that argparse gave it to, the scores and the column
    types read; every wrong argument is a usage error (exit status 2)."""
    from pairscores._statistics import statistic_named

    top, score = parser()
    arguments = top.parse_args(argv)
    if arguments.input is None:
        words = list(sys.argv[1:] if argv is None else argv)
        at = max((index for index, word in enumerate(words) if word.startswith("-") and word != "-"), default=0)
        option, equals, _ = words[at].partition("=") if words else ("", "", "")
        # The option keeps a word of its own (unless given as --value=distance); INPUT is the last word after it.
        if option not in LIST_OPTIONS or len(words) - at - 1 < (1 if equals else 2):
            score.error("the following arguments are required: INPUT")
        getattr(arguments, LIST_OPTIONS[option]).pop()
        arguments.input = words[-1]
    for option, read, texts in (
        ("--score", statistic_named, arguments.score or ["mean"]),
        ("--type", column_type, arguments.type or []),
    ):
        try:
            setattr(arguments, option[2:], [read(text) for text in texts])
        except ValueError as error:
            score.error(f"argument {option}: {error}")
    return arguments


def main(argv: Sequence[str] | None = None) -> int:
    # First, so that a signal during the imports stops the run as one during the work does.
    previous = signal.signal(signal.SIGTERM, on_sigterm)
    try:
        arguments = parsed(argv)
        from pairscores._files import score_file

        score_file(
            arguments.input,
            arguments.source or ["source"],
            arguments.value or ["value"],
            arguments.score,
            output=arguments.output if arguments.output is not None else "-",
            memory=arguments.memory,
            threads=arguments.threads,
            progress=False if arguments.quiet else None,
            format=arguments.format,
            delimiter=arguments.delimiter,
            types=dict(arguments.type),
        )
    except BrokenPipeError:
        # The reader of stdout has gone (a pipe into head, say): nothing is left to tell anyone.
        sys.stdout = None
        return 0
    except KeyboardInterrupt:
        print("pairscores: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print("pairscores: terminated", file=sys.stderr)
        return TERMINATED
    except ImportError as error:
        print(f"pairscores: error: {error}; pip install 'pairscores[files]' installs it", file=sys.stderr)
        return 1
    except (OSError, ValueError, TypeError, MemoryError) as error:
        message = str(error).splitlines()[0] if str(error) else type(error).__name__
        print(f"pairscores: error: {message}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)
    return 0
