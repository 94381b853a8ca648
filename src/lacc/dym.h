#pragma once
/// `Dym`: the one dense row-major matrix of the system, and the carrier of tape values with
/// their derivative rows.

#include <cstdint>
#include <vector>

namespace tarvolix {

/// Entry (i, j) is data[i * cols + j]; data holds rows * cols entries.
struct Dym {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<double> data;
};

} // namespace tarvolix
