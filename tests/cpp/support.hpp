// What the core's test cases share besides doctest itself: matrix comparison and
// printing, row copies that stay clear of Armadillo's null memory, a portable source of
// inputs, the extreme values, and two checks doctest does not have in this form.
#pragma once

#include <armadillo>
#include <doctest/doctest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

namespace support {

// Same shape and equal values, NaN matching NaN (and -0 matching 0).
bool same(const arma::mat &actual, const arma::mat &expected);

// Row i as a new vector, written back by set_row, and a matrix flattened column-major.
// Armadillo's row views and transposes of a matrix without elements touch its null
// memory, which UBSan reports, so the test models copy element by element.
arma::rowvec row_of(const arma::mat &m, arma::uword i);
void set_row(arma::mat &m, arma::uword i, const arma::rowvec &values);
arma::rowvec flat(const arma::mat &m);

// Prints a matrix on one line for failure messages.
std::string show(const arma::mat &m);

// A fixed-seed source of test inputs, the same on every platform (the standard
// distributions are not portable, so values are built from raw draws).
class Rng {
public:
    explicit Rng(std::uint32_t seed = 20240611u) : engine_(seed) {}
    // An integer in lo .. hi, both included.
    int integer(int lo, int hi) {
        return lo + static_cast<int>(engine_() % static_cast<std::uint32_t>(hi - lo + 1));
    }
    // A matrix of integers in lo .. hi.
    arma::mat integers(arma::uword rows, arma::uword cols, int lo, int hi) {
        arma::mat m(rows, cols);
        m.transform([&](double) { return integer(lo, hi); });
        return m;
    }
    // Picks one of `values`.
    double pick(const std::vector<double> &values) {
        return values[static_cast<std::size_t>(integer(0, static_cast<int>(values.size()) - 1))];
    }

private:
    std::mt19937 engine_;
};

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int int_max = std::numeric_limits<int>::max();
constexpr int int_min = std::numeric_limits<int>::min();

// What a call threw: its exact type (null when it threw nothing) and its message.
struct Thrown {
    const std::type_info *type = nullptr;
    std::string message;

    bool is(const std::type_info &want, const std::string &want_message) const {
        return type != nullptr && *type == want && message == want_message;
    }
    std::string describe() const {
        if (type == nullptr)
            return "no exception";
        return std::string(type->name()) + " \"" + message + "\"";
    }
};

// Runs `call`, catching any standard exception it throws.
template <typename Call> Thrown thrown(Call &&call) {
    try {
        call();
    } catch (const std::exception &e) {
        return {&typeid(e), e.what()};
    }
    return {};
}

} // namespace support

// Compares two Armadillo objects as matrices: shape and values, NaN equal to NaN. A
// failure prints both.
#define CHECK_SAME(actual, expected)                                                               \
    do {                                                                                           \
        const arma::mat support_a_ = (actual), support_e_ = (expected);                            \
        CHECK_MESSAGE(support::same(support_a_, support_e_), #actual " = ",                        \
                      support::show(support_a_), ", expected ", support::show(support_e_));        \
    } while (0)

// `expr` must throw exactly `type` (not a subclass of it) with the message `message`.
// doctest's own CHECK_THROWS_WITH_AS would accept a subclass too.
#define CHECK_THROWS_EXACTLY(type, message, ...)                                                   \
    do {                                                                                           \
        const support::Thrown support_t_ = support::thrown([&] { (void)(__VA_ARGS__); });          \
        CHECK_MESSAGE(support_t_.is(typeid(type), (message)), #__VA_ARGS__ " threw ",              \
                      support_t_.describe(), ", expected " #type " \"", std::string(message),      \
                      "\"");                                                                       \
    } while (0)
