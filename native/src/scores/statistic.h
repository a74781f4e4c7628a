#pragma once

// A statistic of a group's values: the mean of their absolute values, or the value at position floor(m * q) of
// the m values sorted ascending, NaN after every number (q = 0.5 is the median).
struct Statistic {
    enum class Kind { MEAN, QUANTILE };
    Kind kind = Kind::MEAN;
    double q = 0.5;

    static Statistic mean() { return {Kind::MEAN, 0.0}; }
    static Statistic quantile(double q) { return {Kind::QUANTILE, q}; }
};
