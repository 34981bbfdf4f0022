// The error texts that more than one place throws, or that are not the library's own words.
// Most read as Armadillo's own checks word for word: callers match these exact texts, so
// each is written once, here, and never reworded.
#pragma once

#include <cstdint>
#include <string>

namespace qel {
namespace messages {

// Armadillo's texts.
constexpr const char *trimatu_out_of_bounds = "trimatu_ind(): requested diagonal is out of bounds";
constexpr const char *row_out_of_bounds = "Mat::row(): index out of bounds";
constexpr const char *rows_out_of_bounds = "Mat::rows(): indices out of bounds or incorrectly used";
constexpr const char *tail_rows_out_of_bounds = "Mat::tail_rows(): size out of bounds";
constexpr const char *elem_out_of_bounds = "Mat::elem(): index out of bounds";
constexpr const char *acquire_too_large = "arma::memory::acquire(): requested size is too large";

// A column of `got` scaling values where `expected` are needed.
inline std::string each_col_size(std::uint64_t expected, std::uint64_t got) {
    return "each_col(): incompatible size; expected " + std::to_string(expected) + "x1, got " +
           std::to_string(got) + "x1";
}

// Two matrices of these sizes ("3x3", rows x columns) added.
inline std::string addition_size(const std::string &first, const std::string &second) {
    return "addition: incompatible matrix dimensions: " + first + " and " + second;
}

// The library's own text for a tensor position that does not exist.
constexpr const char *tensor_index_out_of_range = "Tensor index out of range for its dimension.";

} // namespace messages
} // namespace qel
