"""Columns of any Arrow library, read in place through the Arrow PyCapsule interface: keys handed to the native
encoder as streams, values as NumPy views over Arrow's own buffers."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

# A key column as the native encoder takes it: an Arrow stream capsule, or a NumPy array and its missing mask.
KeyInput = Any


def arrow_stream(column: Any) -> Any:
    """The Arrow stream capsule of a column of any Arrow library: a pyarrow ChunkedArray or Array, a polars Series,
    or any object with ``__arrow_c_stream__`` or ``__arrow_c_array__``."""
    if hasattr(column, "__arrow_c_stream__"):
        return column.__arrow_c_stream__()
    import pyarrow as pa

    return pa.chunked_array([column]).__arrow_c_stream__()


def key_stream(column: Any) -> KeyInput:
    """A key column as the native encoder takes it: its Arrow stream, with the size of each chunk's bytes when it
    is a pyarrow column of strings or binary (or a dictionary of them), which the stream does not carry and which
    bounds every offset however another thread rewrites them."""
    import pyarrow as pa

    if not isinstance(column, (pa.Array, pa.ChunkedArray)):
        return arrow_stream(column)
    chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
    kind = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
    if not any(
        check(kind)
        for check in (pa.types.is_string, pa.types.is_large_string, pa.types.is_binary, pa.types.is_large_binary)
    ):
        return arrow_stream(column)
    sizes = []
    for chunk in chunks:
        data = (chunk.dictionary if pa.types.is_dictionary(column.type) else chunk).buffers()[2]
        sizes.append(0 if data is None else data.size)
    return (arrow_stream(column), sizes)


# A group's keys in one column, copied by the native encoder from a column of strings or binary: offsets, bytes,
# and which are null (or None).
CopiedKeys = tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8], npt.NDArray[np.bool_] | None]


def plain_numbers(column: Any) -> npt.NDArray[Any]:
    """A column of integers or floats with none missing as a NumPy view of its buffer (pyarrow's to_numpy would
    import pandas)."""
    import pyarrow as pa

    kind = "f" if pa.types.is_floating(column.type) else "u" if pa.types.is_unsigned_integer(column.type) else "i"
    dtype = np.dtype(f"{kind}{column.type.bit_width // 8}")
    data = column.buffers()[1]
    if data is None:  # a column of nothing but nulls may have no data at all
        return np.zeros(len(column), dtype)
    return np.frombuffer(data, dtype=dtype)[column.offset : column.offset + len(column)]


def arrow_numbers(numbers: npt.NDArray[Any], kind: Any) -> Any:
    """A pyarrow array over a contiguous NumPy array's buffer (pyarrow.array would import pandas)."""
    import pyarrow as pa

    return pa.Array.from_buffers(kind, len(numbers), [None, pa.py_buffer(np.ascontiguousarray(numbers))])


def fixed_width_words(column: Any) -> npt.NDArray[Any] | None:
    """The elements of a column of fixed width with none missing as unsigned words of that width, without a copy;
    None for other columns."""
    import pyarrow as pa

    width = column.type.bit_width if pa.types.is_primitive(column.type) else 0
    if column.null_count or width not in (8, 16, 32, 64):
        return None
    words = np.frombuffer(column.buffers()[1], dtype=f"u{width // 8}")
    return words[column.offset : column.offset + len(column)]


def byte_strings(values: list[str | bytes]) -> Any:
    """Strings (as UTF-8) or bytes as a pyarrow large_binary array, built over its own buffers (pyarrow.array would
    import pandas)."""
    import pyarrow as pa

    encoded = [value.encode() if isinstance(value, str) else bytes(value) for value in values]
    offsets = np.zeros(len(encoded) + 1, np.int64)
    np.cumsum([len(value) for value in encoded], out=offsets[1:])
    return pa.Array.from_buffers(
        pa.large_binary(), len(encoded), [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))]
    )


def copied_array(copied: CopiedKeys, kind: Any) -> Any:
    """Keys that the native encoder copied, as a pyarrow array of kind (strings or binary in any layout)."""
    import pyarrow as pa

    offsets, data, nulls = copied
    validity = None if nulls is None else pa.py_buffer(np.packbits(~nulls, bitorder="little"))
    large = pa.Array.from_buffers(
        pa.large_binary(), len(offsets) - 1, [validity, pa.py_buffer(offsets), pa.py_buffer(data)]
    )
    if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind):
        large = large.cast(pa.large_string())
    return large.cast(kind)
