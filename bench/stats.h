// Minimum, median and maximum of repeated measurements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nosk::bench {

struct Range {
    double min = 0, med = 0, max = 0;
    // 0 when there were no samples; the zeros above are then not measurements.
    std::size_t n = 0;
};

// Sorts its own copy, so the caller's order stays.
inline Range Summary(std::vector<double> v) {
    Range r;
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    r.n = v.size();
    r.min = v.front();
    r.max = v.back();
    // An even count averages the middle two: 1, 2, 4, 9 gives 3.
    r.med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return r;
}

}  // namespace nosk::bench
