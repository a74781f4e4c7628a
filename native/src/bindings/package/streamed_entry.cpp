#include "bindings/package/streamed_entry.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/package/arrow_entry.h"
#include "bindings/package/binding.h"
#include "keys/arrow_columns.h"
#include "keys/composite_keys.h"
#include "scores/streamed_means.h"

namespace {

// A NumPy array of dtype (whose elements are as wide as the buffer's) over the buffer, which the array then owns.
template <typename Element>
py::array owned_array(LargeVector<Element>&& buffer, const py::dtype& dtype) {
    auto owned = std::make_unique<LargeVector<Element>>(std::move(buffer));
    const auto size = static_cast<py::ssize_t>(owned->size());
    const Element* data = owned->data();
    const py::capsule base(owned.get(), [](void* held) { delete static_cast<LargeVector<Element>*>(held); });
    owned.release();  // NOLINT(bugprone-unused-return-value): the capsule owns it now
    return py::array(dtype, {size}, {static_cast<py::ssize_t>(sizeof(Element))}, data, base);
}

// A split key column as NumPy arrays: int64, uint64 or float64 keys, or byte strings as (offsets, bytes).
py::object key_arrays(SplitKeys&& keys) {
    switch (keys.order) {
        case KeyOrder::SIGNED: return owned_array(std::move(keys.words), py::dtype::of<std::int64_t>());
        case KeyOrder::UNSIGNED: return owned_array(std::move(keys.words), py::dtype::of<std::uint64_t>());
        case KeyOrder::FLOAT: return owned_array(std::move(keys.words), py::dtype::of<double>());
        default:
            return py::make_tuple(owned_array(std::move(keys.offsets), py::dtype::of<std::int64_t>()),
                                  owned_array(std::move(keys.bytes), py::dtype::of<std::uint8_t>()));
    }
}

// The accumulator as Python holds it, over int64 keys or byte-string keys: one call at a time works on it, as
// another thread's call is refused rather than waited for (a wait that holds the interpreter lock could block the
// call it waits for).
class StreamedMeansEntry {
public:
    StreamedMeansEntry(int columns, int threads, bool byte_keys, bool nan_is_missing)
        : columns_(check_columns(columns)), threads_(threads), nan_is_missing_(nan_is_missing) {
        check_threads(threads);
        if (byte_keys) {
            strings_ = std::make_unique<BytesMeans>(columns, threads);
        } else {
            integers_ = std::make_unique<IntegerMeans>(columns, threads);
        }
    }

    // Adds a batch: its keys (an int64 array, or for byte-string keys an Arrow stream capsule of strings or binary,
    // or a list of capsules of key columns joined as compose_keys joins them; none null), and one value column (float32
    // or float64) for each of the accumulator's columns, each with its missing mask or None; NaN is a missing value
    // where the accumulator was made so, else a value that makes its key's mean NaN. A
    // batch refused half-way leaves the means of no use. With numbered, returns each row's key number (int64), the
    // same for a key in every batch.
    py::object add(const py::object& keys, const std::vector<py::array>& values, const std::vector<py::object>& missing,
                   bool numbered) {
        if (static_cast<int>(values.size()) != columns_) {
            throw py::value_error("one value column is needed for each of the " + std::to_string(columns_) +
                                  " columns, got " + std::to_string(values.size()));
        }
        std::vector<std::shared_ptr<ArrowColumn>> arrows;
        std::vector<KeyColumn> key_columns;
        py::array key_array;
        std::int64_t size = 0;
        if (strings_) {
            const py::list capsules = py::isinstance<py::list>(keys) ? py::reinterpret_borrow<py::list>(keys)
                                                                     : py::list(py::make_tuple(keys));
            for (const py::handle capsule : capsules) {
                if (!py::isinstance<py::capsule>(capsule)) {
                    throw py::type_error("byte-string keys must come as Arrow stream capsules");
                }
                arrows.push_back(column_of_capsule(py::reinterpret_borrow<py::capsule>(capsule)));
                try {
                    key_columns.push_back(key_column_of(*arrows.back()));
                } catch (const ArrowTypeError& error) {
                    throw py::type_error(std::string("keys: ") + error.what());
                }
            }
            if (key_columns.empty()) {
                throw py::value_error("at least one key column is needed");
            }
            size = key_columns.front().length();
        } else {
            key_array = keys.cast<py::array>();
            check_flat(key_array, "keys", -1);
            if (element_type(key_array, "keys") != ElementType::INT64) {
                throw py::type_error("keys must be an int64 array");
            }
            size = key_array.shape(0);
        }
        // An accumulator of no value column only numbers the keys.
        const std::vector<ValueColumn> columns =
            columns_ == 0 ? std::vector<ValueColumn>()
                          : value_columns(values, missing, std::vector<bool>(values.size(), nan_is_missing_), size);
        py::array_t<std::int64_t> row_numbers;
        std::int64_t* numbers = nullptr;
        if (numbered) {
            row_numbers = py::array_t<std::int64_t>(static_cast<py::ssize_t>(size));
            numbers = row_numbers.mutable_data();
            std::fill(numbers, numbers + size, std::int64_t{-1});
        }
        unlocked(size, [&] {
            const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
            if (!guard.owns_lock()) {
                throw std::runtime_error("the means are being added to by another thread");
            }
            if (broken_) {
                throw std::runtime_error("the means were stopped in the middle of a batch");
            }
            if (strings_) {
                note_orders(key_columns);
            }
            broken_ = true;  // until the batch is in whole
            if (integers_) {
                broken_ =
                    !integers_->add(static_cast<const std::int64_t*>(key_array.data()), size, columns.data(), numbers);
            } else if (key_columns.size() == 1) {
                broken_ = !strings_->add(key_columns.front(), columns.data(), numbers);
            } else {
                compose_keys(key_columns, threads_, joined_);
                broken_ = !strings_->add(joined_.column(), columns.data(), numbers);
            }
            return 0;
        });
        return numbered ? py::object(row_numbers) : py::object(py::none());
    }

    std::size_t bytes() const { return strings_ ? strings_->bytes() : integers_->bytes(); }
    std::int64_t key_count() const { return strings_ ? strings_->key_count() : integers_->key_count(); }

    // The keys, ascending, and the means, a row per column (float32). The keys are an int64 array, or for
    // byte-string keys a list of their columns, split as they were joined: int64, uint64 or float64 keys, or strings
    // and binary as (offsets, bytes), key k being bytes[offsets[k]:offsets[k + 1]]; an empty list when there is no
    // key. With ranked, also the position among them of each key number's key (int64; -1 for a number no key has).
    py::tuple finish(bool ranked) {
        const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
        if (!guard.owns_lock()) {
            throw std::runtime_error("the means are being added to by another thread");
        }
        if (broken_) {
            throw std::runtime_error("the means were stopped in the middle of a batch");
        }
        const std::int64_t count = strings_ ? strings_->key_count() : integers_->key_count();
        py::array_t<float> means({static_cast<py::ssize_t>(columns_), static_cast<py::ssize_t>(count)});
        float* means_ptr = means.mutable_data();
        const std::int64_t limit = strings_ ? strings_->number_limit() : integers_->number_limit();
        py::array_t<std::int64_t> ranks(static_cast<py::ssize_t>(ranked ? limit : 0));
        std::int64_t* ranks_ptr = ranked ? ranks.mutable_data() : nullptr;
        const auto result = [&](const py::object& keys) {
            return ranked ? py::make_tuple(keys, means, ranks) : py::make_tuple(keys, means);
        };
        if (strings_) {
            StoredKeys stored;
            std::vector<SplitKeys> split;
            unlocked(count, [&] {
                strings_->finish(stored, means_ptr, ranks_ptr);
                if (count > 0) {
                    split = split_keys(stored.offsets.data(), count, stored.bytes.data(),
                                       static_cast<std::int64_t>(stored.bytes.size()), known_orders(), threads_);
                }
                return 0;
            });
            py::list columns;
            for (SplitKeys& column : split) {
                columns.append(key_arrays(std::move(column)));
            }
            return result(columns);
        }
        py::array_t<std::int64_t> keys(count);
        std::int64_t* keys_ptr = keys.mutable_data();
        unlocked(count, [&] {
            integers_->finish(keys_ptr, means_ptr, ranks_ptr);
            return 0;
        });
        return result(keys);
    }

    // Takes every key's state out, spill partition by spill partition (parts of them, by the salt), and forgets
    // them all. For each partition that has keys, write(part, keys, words, specials, counts) gets them as
    // add_states takes them back: int64 keys, or (offsets, bytes) of the byte strings as the columns are joined;
    // the states as mean_states gives them. A partition's arrays are made only as it is written.
    void spill(int parts, std::uint64_t salt, const py::function& write) {
        const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
        if (!guard.owns_lock()) {
            throw std::runtime_error("the means are being added to by another thread");
        }
        if (broken_) {
            throw std::runtime_error("the means were stopped in the middle of a batch");
        }
        const auto listed =
            strings_ ? strings_->spill_partitions(parts, salt) : integers_->spill_partitions(parts, salt);
        for (std::size_t part = 0; part < listed.size(); ++part) {
            const auto& keys = listed[part];
            if (keys.empty()) {
                continue;
            }
            const auto count = static_cast<std::int64_t>(keys.size());
            MeanStateArrays arrays;
            const auto [words, specials, counts] = new_states(static_cast<std::size_t>(columns_), count, arrays);
            py::object exported;
            if (strings_) {
                StoredKeys stored;
                strings_->export_keys(keys, stored);
                strings_->export_states(keys, arrays);
                exported = py::make_tuple(
                    py::array_t<std::int64_t>(static_cast<py::ssize_t>(stored.offsets.size()), stored.offsets.data()),
                    py::array_t<std::uint8_t>(static_cast<py::ssize_t>(stored.bytes.size()), stored.bytes.data()));
            } else {
                py::array_t<std::int64_t> integer_keys(static_cast<py::ssize_t>(count));
                integers_->export_keys(keys, integer_keys.mutable_data());
                integers_->export_states(keys, arrays);
                exported = integer_keys;
            }
            write(part, exported, words, specials, counts);
        }
        forget();
    }

    // Forgets every key and state, keeping what the key columns were, as spill does.
    void clear() {
        const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
        if (!guard.owns_lock()) {
            throw std::runtime_error("the means are being added to by another thread");
        }
        forget();
    }

    // Merges states, as spill gives them, into those of their keys: the means are then those of every value
    // behind them. The words may be those from word first_word of each sum on, the others 0.
    void add_states(const py::object& keys, const py::array_t<std::uint64_t, py::array::c_style>& words, int first_word,
                    const py::array_t<std::uint32_t, py::array::c_style>& specials,
                    const py::array_t<std::int64_t, py::array::c_style>& counts) {
        std::int64_t columns = 0;
        std::int64_t size = 0;
        const MeanStateArrays states = state_arrays(words, first_word, specials, counts, columns, size);
        if (columns != columns_) {
            throw py::value_error("states must be of the " + std::to_string(columns_) + " columns");
        }
        // The offsets are copied as they are checked: another thread may rewrite the array once the lock is let go.
        std::vector<std::int64_t> offsets;
        py::array_t<std::uint8_t, py::array::c_style> bytes;
        py::array_t<std::int64_t, py::array::c_style> integer_keys;
        if (strings_) {
            const auto pair = keys.cast<py::tuple>();
            const auto given = pair[0].cast<py::array_t<std::int64_t, py::array::c_style>>();
            bytes = pair[1].cast<py::array_t<std::uint8_t, py::array::c_style>>();
            check_flat(given, "offsets", size + 1);
            offsets.assign(given.data(), given.data() + size + 1);
            for (std::int64_t k = 0; k < size; ++k) {
                const auto at = static_cast<std::size_t>(k);
                if (offsets[at] < 0 || offsets[at] > offsets[at + 1] || offsets[at + 1] > bytes.size()) {
                    throw py::value_error("the offsets must rise within the bytes");
                }
            }
        } else {
            integer_keys = keys.cast<py::array_t<std::int64_t, py::array::c_style>>();
            check_flat(integer_keys, "keys", size);
        }
        unlocked(size * columns, [&] {
            const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
            if (!guard.owns_lock()) {
                throw std::runtime_error("the means are being added to by another thread");
            }
            if (broken_) {
                throw std::runtime_error("the means were stopped in the middle of a batch");
            }
            broken_ = true;  // until the states are in whole
            broken_ = strings_ ? !strings_->add_states(offsets.data(), bytes.data(), size, states)
                               : !integers_->add_states(integer_keys.data(), size, states);
            return 0;
        });
    }

private:
    void forget() {
        if (strings_) {
            strings_->clear();
        } else {
            integers_->clear();
        }
    }

    static int check_columns(int columns) {
        if (columns < 0) {
            throw py::value_error("the value columns cannot be fewer than none, got " + std::to_string(columns));
        }
        return columns;
    }

    // Records the order of each key column's keys, which finish splits them back by: the same in every batch.
    void note_orders(const std::vector<KeyColumn>& key_columns) {
        std::vector<std::optional<KeyOrder>> orders = orders_;
        if (orders.empty()) {
            orders.resize(key_columns.size());
        }
        if (key_columns.size() != orders.size()) {
            throw std::invalid_argument("every batch needs the " + std::to_string(orders.size()) +
                                        " key columns of the first, got " + std::to_string(key_columns.size()));
        }
        for (std::size_t c = 0; c < key_columns.size(); ++c) {
            for (const KeyChunk& chunk : key_columns[c].chunks) {
                if (chunk.all_null) {
                    continue;  // a null key is refused as it is read
                }
                const KeyOrder order = joined_order(chunk);
                if (orders[c].has_value() && *orders[c] != order) {
                    throw std::invalid_argument("key column " + std::to_string(c) +
                                                " holds keys of another type than in the batches before");
                }
                orders[c] = order;
            }
        }
        orders_ = std::move(orders);
    }

    // The orders of the key columns once keys were added, which only keys of a known order can be.
    std::vector<KeyOrder> known_orders() const {
        std::vector<KeyOrder> orders;
        for (const std::optional<KeyOrder>& order : orders_) {
            if (!order.has_value()) {
                throw std::logic_error("keys were added from a key column of no known type");
            }
            orders.push_back(*order);
        }
        return orders;
    }

    int columns_;
    int threads_;
    bool nan_is_missing_;
    std::unique_ptr<IntegerMeans> integers_;
    std::unique_ptr<BytesMeans> strings_;
    // Several key columns are joined here, batch after batch.
    CompositeKeys joined_;
    // The order of each key column, from the first batch that has its keys.
    std::vector<std::optional<KeyOrder>> orders_;
    std::mutex busy_;
    bool broken_ = false;
};

}  // namespace

void define_streamed_means(py::module_& module) {
    py::class_<StreamedMeansEntry>(module, "StreamedMeans")
        .def(py::init<int, int, bool, bool>(), py::arg("columns"), py::arg("threads"), py::arg("byte_keys") = false,
             py::arg("nan_is_missing") = true)
        .def("add", &StreamedMeansEntry::add, py::arg("keys"), py::arg("values"), py::arg("missing"),
             py::arg("numbered") = false)
        .def("bytes", &StreamedMeansEntry::bytes)
        .def("key_count", &StreamedMeansEntry::key_count)
        .def("spill", &StreamedMeansEntry::spill, py::arg("parts"), py::arg("salt"), py::arg("write"))
        .def("clear", &StreamedMeansEntry::clear)
        .def("add_states", &StreamedMeansEntry::add_states, py::arg("keys"), py::arg("words"), py::arg("first_word"),
             py::arg("specials"), py::arg("counts"))
        .def("finish", &StreamedMeansEntry::finish, py::arg("ranked") = false);
}
