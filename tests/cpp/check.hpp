// A minimal test harness for the core: test cases register themselves, CHECK macros
// record failures without stopping the case, and main() reports and returns non-zero
// when anything failed. No dependency beyond the standard library and Armadillo.
#pragma once

#include <armadillo>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace check {

using Body = std::function<void()>;

// Adds a test case to the run; used through TEST_CASE.
struct Register {
    Register(const char *name, Body body);
};

// Records a failed check at file:line, with a description of what failed.
void fail(const char *file, int line, const std::string &what);

// Names the table row being checked: failures inside its lifetime mention it.
class Case {
public:
    explicit Case(std::string label);
    ~Case();
    Case(const Case &) = delete;
    Case &operator=(const Case &) = delete;
};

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

} // namespace check

#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)

// Defines and registers a test case: TEST_CASE(fold_of_short_rows) { ... }
#define TEST_CASE(name)                                                                            \
    static void name();                                                                            \
    static const check::Register CHECK_CONCAT(register_, name)(#name, name);                       \
    static void name()

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            check::fail(__FILE__, __LINE__, "CHECK(" #cond ")");                                   \
    } while (0)

// Compares two Armadillo objects as matrices: shape and values, NaN equal to NaN.
#define CHECK_SAME(actual, expected)                                                               \
    do {                                                                                           \
        const arma::mat check_a_ = (actual), check_e_ = (expected);                                \
        if (!check::same(check_a_, check_e_))                                                      \
            check::fail(__FILE__, __LINE__,                                                        \
                        #actual " = " + check::show(check_a_) + ", expected " +                    \
                            check::show(check_e_));                                                \
    } while (0)

// `expr` must throw exactly `type` (not a subclass of it) with the message `message`.
#define CHECK_THROWS(type, message, expr)                                                          \
    do {                                                                                           \
        std::string check_what_ = "no exception";                                                  \
        try {                                                                                      \
            (void)(expr);                                                                          \
        } catch (const std::exception &check_e_) {                                                 \
            if (typeid(check_e_) == typeid(type) && std::string(check_e_.what()) == (message))     \
                break;                                                                             \
            check_what_ = std::string(typeid(check_e_).name()) + " \"" + check_e_.what() + "\"";   \
        }                                                                                          \
        check::fail(__FILE__, __LINE__,                                                            \
                    #expr " threw " + check_what_ + ", expected " #type " \"" +                    \
                        std::string(message) + "\"");                                              \
    } while (0)

// `expr` must fail with some standard exception (where the library leaves the kind to
// the allocator or to Armadillo) rather than crash or return.
#define CHECK_FAILS(expr)                                                                          \
    do {                                                                                           \
        try {                                                                                      \
            (void)(expr);                                                                          \
        } catch (const std::exception &) {                                                         \
            break;                                                                                 \
        }                                                                                          \
        check::fail(__FILE__, __LINE__, #expr " did not throw");                                   \
    } while (0)
