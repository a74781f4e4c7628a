#include "package/streamed_entry.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "package/binding.h"
#include "scores/streamed_means.h"

namespace {

// The accumulator as Python holds it: one call at a time works on it, as another thread's call is refused rather
// than waited for (a wait that holds the interpreter lock could block the call it waits for).
class StreamedMeansEntry {
public:
    StreamedMeansEntry(int columns, int threads) : columns_(columns), means_(check_columns(columns), threads) {
        check_threads(threads);
    }

    // Adds a batch: int64 keys, and one value column (float32 or float64) for each of the accumulator's columns,
    // each with its missing mask or None; NaN is a missing value.
    void add(const py::array& keys, const std::vector<py::array>& values, const std::vector<py::object>& missing) {
        check_flat(keys, "keys", -1);
        if (element_type(keys, "keys") != ElementType::INT64) {
            throw py::type_error("keys must be an int64 array");
        }
        if (static_cast<int>(values.size()) != columns_) {
            throw py::value_error("one value column is needed for each of the " + std::to_string(columns_) +
                                  " columns, got " + std::to_string(values.size()));
        }
        const std::int64_t size = keys.shape(0);
        const std::vector<ValueColumn> columns =
            value_columns(values, missing, std::vector<bool>(values.size(), true), size);
        const auto* key_data = static_cast<const std::int64_t*>(keys.data());
        unlocked(size, [&] {
            const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
            if (!guard.owns_lock()) {
                throw std::runtime_error("the means are being added to by another thread");
            }
            if (!means_.add(key_data, size, columns.data())) {
                broken_ = true;
            }
            return 0;
        });
    }

    std::size_t bytes() const { return means_.bytes(); }

    // The keys, ascending (int64), and the means, a row per column (float32).
    std::tuple<py::array_t<std::int64_t>, py::array_t<float>> finish() {
        const std::unique_lock<std::mutex> guard(busy_, std::try_to_lock);
        if (!guard.owns_lock()) {
            throw std::runtime_error("the means are being added to by another thread");
        }
        if (broken_) {
            throw std::runtime_error("the means were stopped in the middle of a batch");
        }
        const std::int64_t count = means_.key_count();
        py::array_t<std::int64_t> keys(count);
        py::array_t<float> means({static_cast<py::ssize_t>(columns_), static_cast<py::ssize_t>(count)});
        std::int64_t* keys_ptr = keys.mutable_data();
        float* means_ptr = means.mutable_data();
        unlocked(count, [&] {
            means_.finish(keys_ptr, means_ptr);
            return 0;
        });
        return {keys, means};
    }

private:
    static int check_columns(int columns) {
        if (columns < 1) {
            throw py::value_error("at least one value column is needed, got " + std::to_string(columns));
        }
        return columns;
    }

    int columns_;
    StreamedMeans means_;
    std::mutex busy_;
    bool broken_ = false;
};

}  // namespace

void define_streamed_means(py::module_& module) {
    py::class_<StreamedMeansEntry>(module, "StreamedMeans")
        .def(py::init<int, int>(), py::arg("columns"), py::arg("threads"))
        .def("add", &StreamedMeansEntry::add, py::arg("keys"), py::arg("values"), py::arg("missing"))
        .def("bytes", &StreamedMeansEntry::bytes)
        .def("finish", &StreamedMeansEntry::finish);
}
