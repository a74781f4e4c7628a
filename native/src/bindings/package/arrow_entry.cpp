#include "bindings/package/arrow_entry.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/package/binding.h"
#include "keys/arrow_columns.h"
#include "keys/key_codes.h"
#include "keys/key_ranges.h"
#include "keys/key_visitors.h"

// Takes the stream out of a capsule made by an object's __arrow_c_stream__(), leaving it released there.
std::shared_ptr<ArrowColumn> column_of_capsule(const py::capsule& capsule) {
    constexpr const char* stream_capsule = "arrow_array_stream";
    if (capsule.name() == nullptr || std::strcmp(capsule.name(), stream_capsule) != 0) {
        throw py::type_error("an Arrow column must come as an 'arrow_array_stream' capsule");
    }
    auto* stream = capsule.get_pointer<ArrowArrayStream>();
    if (stream == nullptr || stream->release == nullptr) {
        throw py::value_error("the Arrow stream was already consumed");
    }
    ArrowArrayStream taken = *stream;
    stream->release = nullptr;
    return std::make_shared<ArrowColumn>(taken);
}

namespace {

// A NumPy column of keys, with rows marked missing by mask (or None): integers, bool, floats, datetimes and
// durations, read in place.
KeyColumn key_column_of_array(const py::array& array, const py::object& mask) {
    check_flat(array, "keys", -1);
    KeyChunk chunk;
    chunk.length = array.shape(0);
    chunk.values = array.data();
    chunk.width = static_cast<int>(array.dtype().itemsize());
    chunk.missing = missing_mask(mask, "key missing mask", chunk.length);
    const char kind = array.dtype().kind();
    if (array.dtype().byteorder() == '>' || (kind == 'f' ? chunk.width < 4 : chunk.width > 8)) {
        throw py::type_error("keys cannot have the dtype " +
                             py::str(static_cast<py::handle>(array.dtype())).cast<std::string>());
    }
    switch (kind) {
        case 'i':
        case 'm':
        case 'M': chunk.order = KeyOrder::SIGNED; break;
        case 'u':
        case 'b': chunk.order = KeyOrder::UNSIGNED; break;
        case 'f': chunk.order = KeyOrder::FLOAT; break;
        default:
            throw py::type_error("keys cannot have the dtype " +
                                 py::str(static_cast<py::handle>(array.dtype())).cast<std::string>());
    }
    KeyColumn column;
    column.chunks.push_back(chunk);
    return column;
}

// The byte-string keys of a column at rows, copied, as (offsets (int64), bytes (uint8), a mask of the null keys
// or None).
py::tuple copied_keys(const KeyColumn& column, const std::vector<std::int64_t>& rows) {
    const CopiedKeys copied = copy_byte_keys(column, rows);
    py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(copied.offsets.size()));
    std::copy(copied.offsets.begin(), copied.offsets.end(), offsets.mutable_data());
    py::array_t<std::uint8_t> bytes(static_cast<py::ssize_t>(copied.bytes.size()));
    std::copy(copied.bytes.begin(), copied.bytes.end(), bytes.mutable_data());
    py::object nulls = py::none();
    if (std::find(copied.nulls.begin(), copied.nulls.end(), 1) != copied.nulls.end()) {
        py::array_t<bool> mask(static_cast<py::ssize_t>(copied.nulls.size()));
        std::copy(copied.nulls.begin(), copied.nulls.end(), mask.mutable_data());
        nulls = mask;
    }
    return py::make_tuple(offsets, bytes, nulls);
}

}  // namespace

KeyInputs::KeyInputs(const py::list& columns) {
    const auto take_arrow = [&](const py::handle capsule, const std::vector<std::int64_t>& data_sizes) {
        holders.push_back(column_of_capsule(py::reinterpret_borrow<py::capsule>(capsule)));
        try {
            keys.push_back(key_column_of(*holders.back(), data_sizes));
        } catch (const ArrowTypeError& error) {
            throw ArrowTypeError("key column " + std::to_string(keys.size()) + ": " + error.what());
        }
        const std::vector<KeyChunk>& chunks = keys.back().chunks;
        holds_bytes.push_back(!chunks.empty() && holds_strings(chunks.front()));
    };
    for (const py::handle column : columns) {
        if (py::isinstance<py::capsule>(column)) {
            take_arrow(column, {});
            continue;
        }
        const auto pair = column.cast<py::tuple>();
        if (pair.size() != 2) {
            throw py::type_error(
                "a key column comes as an Arrow stream capsule, (capsule, sizes of its bytes) or "
                "(NumPy array, missing mask or None)");
        }
        if (py::isinstance<py::capsule>(pair[0])) {
            take_arrow(pair[0], pair[1].cast<std::vector<std::int64_t>>());
            continue;
        }
        arrays.push_back(pair[0].cast<py::array>());
        keys.push_back(key_column_of_array(arrays.back(), pair[1]));
        holds_bytes.push_back(false);
    }
    const std::int64_t rows = this->rows();
    if (rows > MOST_PAIRS) {
        throw py::value_error("at most " + std::to_string(MOST_PAIRS) + " rows can be grouped at once, got " +
                              std::to_string(rows));
    }
}

py::list KeyInputs::first_keys(const std::vector<std::int64_t>& rows) const {
    py::list first_keys;
    for (std::size_t c = 0; c < keys.size(); ++c) {
        first_keys.append(holds_bytes[c] ? py::object(copied_keys(keys[c], rows)) : py::none());
    }
    return first_keys;
}

namespace {

// Encodes the rows of the key columns (as KeyInputs takes them) into dense group codes in the keys' order, for a
// caller that keeps states by group across calls (a Dask partition's mean states). Returns the codes (int32), a
// mask of the rows dropped for a null key (only when nulls do not form groups and some row has one; else None),
// and the first row of each group.
std::tuple<py::array_t<std::int32_t>, py::object, py::array_t<std::int64_t>> encode_key_columns(const py::list& columns,
                                                                                                bool nulls_form_group,
                                                                                                int threads) {
    check_threads(threads);
    const KeyInputs inputs(columns);
    const KeyCodes encoded =
        unlocked(inputs.rows(), [&] { return encode_keys(inputs.keys, nulls_form_group, threads); });
    py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(encoded.codes.size()));
    std::memcpy(codes.mutable_data(), encoded.codes.data(), encoded.codes.size() * sizeof(std::int32_t));
    py::object missing = py::none();
    if (!encoded.missing.empty()) {
        py::array_t<bool> mask(static_cast<py::ssize_t>(encoded.missing.size()));
        std::memcpy(mask.mutable_data(), encoded.missing.data(), encoded.missing.size());
        missing = mask;
    }
    py::array_t<std::int64_t> first_rows(static_cast<py::ssize_t>(encoded.first_rows.size()));
    std::copy(encoded.first_rows.begin(), encoded.first_rows.end(), first_rows.mutable_data());
    return {codes, missing, first_rows};
}

// The column's values copied into a new array of Floats, and its null values marked in missing when given.
template <typename Float>
py::array_t<Float> copied_values(const ArrowColumn& column, std::uint8_t* missing) {
    const std::int64_t rows = column.length();
    py::array_t<Float> values(static_cast<py::ssize_t>(rows));
    Float* values_ptr = values.mutable_data();
    unlocked(rows, [&] {
        copy_values(column, values_ptr, missing);
        return 0;
    });
    return values;
}

// The values of an Arrow column (a stream capsule) as a NumPy array: float32 and float64 read in place when they
// come in one chunk, other numbers rounded to float32; and a mask of the null values, or None when none is null.
std::tuple<py::array, py::object> arrow_values(const py::capsule& capsule) {
    const std::shared_ptr<ArrowColumn> column = column_of_capsule(capsule);
    const ArrowValueKind kind = value_kind_of(column->schema());
    const std::int64_t rows = column->length();
    std::int64_t nulls = 0;
    for (const ArrowArray& array : column->chunks()) {
        nulls += array.null_count < 0 || kind == ArrowValueKind::NULLS ? array.length : array.null_count;
    }
    py::object missing = py::none();
    std::uint8_t* missing_ptr = nullptr;
    if (nulls > 0) {
        py::array_t<bool> mask(static_cast<py::ssize_t>(rows));
        missing_ptr = reinterpret_cast<std::uint8_t*>(mask.mutable_data());
        missing = mask;
    }
    const bool in_place = column->chunks().size() == 1 &&
                          (kind == ArrowValueKind::FLOAT32 || kind == ArrowValueKind::FLOAT64) &&
                          column->chunks()[0].n_buffers >= 2 && column->chunks()[0].buffers[1] != nullptr;
    if (in_place) {
        const ArrowArray& array = column->chunks()[0];
        const py::ssize_t width = kind == ArrowValueKind::FLOAT32 ? 4 : 8;
        const auto* data = static_cast<const std::uint8_t*>(array.buffers[1]) + array.offset * width;
        // The array keeps the Arrow column alive, and is read-only as Arrow's buffers are.
        auto* holder = new std::shared_ptr<ArrowColumn>(column);
        const py::capsule owner(holder,
                                [](void* pointer) { delete static_cast<std::shared_ptr<ArrowColumn>*>(pointer); });
        py::array values(py::dtype(width == 4 ? "float32" : "float64"), {static_cast<py::ssize_t>(rows)}, {width}, data,
                         owner);
        values.attr("setflags")(py::arg("write") = false);
        if (missing_ptr != nullptr) {
            copy_validity(*column, missing_ptr);
        }
        return {values, missing};
    }
    if (kind == ArrowValueKind::FLOAT64) {
        return {copied_values<double>(*column, missing_ptr), missing};
    }
    return {copied_values<float>(*column, missing_ptr), missing};
}

// The rows of byte-string keys (an Arrow stream capsule of strings or binary, or a dictionary of them) listed range
// after range, each range's rows in order, for the ranges that bounds (a capsule of strings or binary, ascending)
// cut; null keys are in the first range. Returns the rows (int64) and each range's count.
std::tuple<py::array_t<std::int64_t>, py::array_t<std::int64_t>> partition_byte_ranges(const py::capsule& keys,
                                                                                       const py::capsule& bounds,
                                                                                       int threads) {
    check_threads(threads);
    const std::shared_ptr<ArrowColumn> key_arrow = column_of_capsule(keys);
    const std::shared_ptr<ArrowColumn> bound_arrow = column_of_capsule(bounds);
    KeyColumn key_column;
    KeyColumn bound_column;
    try {
        key_column = key_column_of(*key_arrow);
        bound_column = key_column_of(*bound_arrow);
    } catch (const ArrowTypeError& error) {
        throw py::type_error(error.what());
    }
    const std::int64_t rows = key_column.length();
    if (rows > MOST_PAIRS || bound_column.length() >= MOST_KEY_RANGES) {
        throw py::value_error("at most " + std::to_string(MOST_PAIRS) + " keys and " +
                              std::to_string(MOST_KEY_RANGES - 1) + " bounds are taken at once");
    }
    py::array_t<std::int64_t> order(rows);
    py::array_t<std::int64_t> counts(bound_column.length() + 1);
    std::int64_t* order_ptr = order.mutable_data();
    std::int64_t* counts_ptr = counts.mutable_data();
    unlocked(rows, [&] {
        order_by_byte_ranges(key_column, bound_column, order_ptr, counts_ptr, threads);
        return 0;
    });
    return {order, counts};
}

}  // namespace

void define_key_functions(py::module_& module) {
    module.def("partition_byte_ranges", &partition_byte_ranges, py::arg("keys"), py::arg("bounds"), py::arg("threads"));
    module.def("encode_keys", &encode_key_columns, py::arg("columns"), py::arg("nulls_form_group"), py::arg("threads"));
    module.def("arrow_values", &arrow_values, py::arg("column"));
}
