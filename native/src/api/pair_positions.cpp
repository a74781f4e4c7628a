#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "pairscores/utils/utils.h"

int unary_index(int first, int second, int base) {
    if (first == second) {
        return UNDEFINED_INDEX;
    }
    if (first > second) {
        std::swap(first, second);
    }
    const int row_start = ((2 * base - 1 - first) * first) / 2;
    return row_start + (second - first - 1);
}

std::pair<int, int> paired_index(int index, int base) {
    const std::pair<int, int> undefined{UNDEFINED_INDEX, UNDEFINED_INDEX};
    if (base < 2) {
        return undefined;
    }
    const int a = 2 * base - 1;
    const int d = a * a - 8 * index;
    const double root = std::sqrt(static_cast<double>(d));
    const double row = std::floor(0.5 * (static_cast<double>(a) - root));
    // Far outside the domain the root is NaN or the row leaves the int range; converting it would be undefined.
    if (!(row >= static_cast<double>(std::numeric_limits<int>::min()) &&
          row <= static_cast<double>(std::numeric_limits<int>::max()))) {
        return undefined;
    }
    const int i = static_cast<int>(row);
    const int t = (i + 1) * (i + 2) / 2;
    const int j = ((t % base) + (index % base)) % base;
    return {i, j};
}

std::vector<int> unary_vector(int index, int base) {
    // A negative base converts to a size beyond max_size(), so the constructor throws std::length_error.
    std::vector<int> positions(static_cast<std::size_t>(base));
    for (int j = 0; j < base; ++j) {
        positions[static_cast<std::size_t>(j)] = unary_index(index, j, base);
    }
    return positions;
}
