// The core reproduces Armadillo's index type and the texts of Armadillo's own checks without
// including it: here, where Armadillo is at hand, each copy is held against the original, so
// that a change on either side shows up as a failure rather than as a reworded message.
#include "messages.hpp"
#include "support.hpp"
#include "types.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

static_assert(std::is_same<qel::uword, arma::uword>::value,
              "qel::uword must be the same type as arma::uword");

namespace {

// An Armadillo operation that fails, and the exception type and text the core throws in its
// place.
struct Case {
    const char *name;
    std::function<void()> call;
    const std::type_info &type;
    std::string message;
};

} // namespace

TEST_CASE("the core's copies of Armadillo's messages are Armadillo's own") {
    arma::mat m(3, 3, arma::fill::zeros);
    const arma::mat empty;
    const std::vector<Case> cases = {
        {"trimatu_ind past the last diagonal",
         [&] { arma::uvec v = arma::trimatu_ind(arma::size(m), 3); }, typeid(std::out_of_range),
         qel::messages::trimatu_out_of_bounds},
        {"trimatu_ind of a 0 x 0 matrix",
         [&] { arma::uvec v = arma::trimatu_ind(arma::size(empty), 1); }, typeid(std::out_of_range),
         qel::messages::trimatu_out_of_bounds},
        {"row past the end", [&] { arma::rowvec r = m.row(3); }, typeid(std::out_of_range),
         qel::messages::row_out_of_bounds},
        {"rows past the end", [&] { arma::mat r = m.rows(2, 3); }, typeid(std::out_of_range),
         qel::messages::rows_out_of_bounds},
        {"rows reversed", [&] { arma::mat r = m.rows(2, 1); }, typeid(std::out_of_range),
         qel::messages::rows_out_of_bounds},
        {"tail_rows longer than the matrix", [&] { arma::mat r = m.tail_rows(4); },
         typeid(std::out_of_range), qel::messages::tail_rows_out_of_bounds},
        {"elem past the end",
         [&] {
             const arma::uvec at = {9};
             arma::vec v = m.elem(at);
         },
         typeid(std::out_of_range), qel::messages::elem_out_of_bounds},
        {"each_col with a column of the wrong length",
         [&] {
             const arma::vec w(2, arma::fill::ones);
             arma::mat r = m.each_col() % w;
         },
         typeid(std::logic_error), qel::messages::each_col_size(3, 2)},
        {"addition of 2 x 3 and 3 x 3",
         [&] {
             const arma::mat a(2, 3, arma::fill::zeros);
             arma::mat r = a + m;
         },
         typeid(std::logic_error), qel::messages::addition_size("2x3", "3x3")},
        {"addition of 3 x 3 and 0 x 1",
         [&] {
             const arma::mat a(0, 1);
             arma::mat r = m + a;
         },
         typeid(std::logic_error), qel::messages::addition_size("3x3", "0x1")},
        {"an index vector of 2^64 - 1 elements", [&] { arma::uvec v(~arma::uword(0)); },
         typeid(std::logic_error), qel::messages::acquire_too_large},
    };
    for (const Case &c : cases) {
        CAPTURE(c.name);
        const support::Thrown t = support::thrown(c.call);
        CHECK_MESSAGE(t.is(c.type, c.message), "Armadillo threw ", t.describe(),
                      ", the core throws ", c.type.name(), " \"", c.message, "\"");
    }
}
