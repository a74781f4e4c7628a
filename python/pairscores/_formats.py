"""The file formats pair lists and scores are kept in, by extension: one table for reading and writing."""

FORMATS_BY_SUFFIX = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".arrow": "ipc",
    ".feather": "ipc",
    ".ipc": "ipc",
    ".arrows": "ipc-stream",
}
# The formats by the names --format takes: each extension without its dot.
FORMATS_BY_NAME = {suffix[1:]: kind for suffix, kind in FORMATS_BY_SUFFIX.items()}


def written_suffixes() -> str:
    """The extensions scores are written for, as a message lists them."""
    return ", ".join([*FORMATS_BY_SUFFIX, ".csv.gz", ".tsv.gz"])
