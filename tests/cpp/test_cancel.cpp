// Cancellation: every long loop asks the hook as its work mounts up, and a hook that says
// stop ends the call with qel::Cancelled, leaking nothing (the sanitised run checks leaks).
#include "adapt.hpp"
#include "cancel.hpp"
#include "decay.hpp"
#include "kernels.hpp"
#include "support.hpp"
#include "tensor.hpp"
#include "weighting.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Hook {
    int asked = 0;
    bool stop = false;
    static bool answer(void *state) {
        Hook &h = *static_cast<Hook *>(state);
        ++h.asked;
        return h.stop;
    }
};

// Inputs on which each call below does a little more than one budget of work, so its loops
// must ask the hook on the way.
struct Inputs {
    arma::uword n = 1400;
    arma::mat codes = arma::ones(n, 4);
    arma::vec times = arma::zeros(n);
    arma::imat none = arma::imat(n, 0);
    std::vector<int> rows = all_rows(n);
    adapt::RowMajor<double> code_rows{codes}, many{arma::mat(50000, 16, arma::fill::ones)},
        tall{arma::mat(400000, 12, arma::fill::ones)};
    arma::mat lines = arma::ones(3000, 40 * 40);

    static std::vector<int> all_rows(arma::uword n) {
        std::vector<int> rows(n);
        for (arma::uword k = 0; k < n; ++k)
            rows[k] = static_cast<int>(k);
        return rows;
    }
};

std::vector<std::pair<std::string, std::function<arma::mat()>>> long_calls(const Inputs &in) {
    const auto product = qel::WeightModel::product;
    return {
        {"apply_tensor_unit default",
         [&] {
             return adapt::apply_tensor_unit({1, 1e9}, {2}, {}, {}, {}, in.none, in.rows, in.codes,
                                             in.times, true, true)
                 .row_connection_counts;
         }},
        {"apply_tensor_unit general",
         [&] {
             return adapt::apply_tensor_unit({1, 1e9, 0}, {3}, {}, {}, {0}, in.none, in.rows,
                                             in.codes, in.times, false, false)
                 .row_connection_counts;
         }},
        {"accumulate_unit_networks",
         [&] {
             return adapt::accumulate_unit_networks({1, 1e9}, {2}, {}, {}, {}, in.none, in.rows,
                                                    in.codes, in.times, false, product, true, false)
                 .row_connection_counts;
         }},
        {"accumulate_unit",
         [&] {
             const qel::DistanceDecayFn ones = [](qel::Rows d) {
                 return adapt::weights(arma::vec(d.n_elem(), arma::fill::ones));
             };
             return arma::mat(
                 adapt::rowvec(qel::accumulate_unit(in.code_rows, in.rows, ones, false)));
         }},
        {"accumulate_stanza",
         [&] { return adapt::mat(qel::accumulate_stanza(in.many, 5, 2, true, false)); }},
        {"row_connections", [&] { return adapt::mat(qel::row_connections(in.many, false)); }},
        {"rolling_window_sum", [&] { return adapt::mat(qel::rolling_window_sum(in.tall, 10)); }},
        {"weight_rows",
         [&] { return adapt::mat(qel::weight_rows(in.tall, false, qel::WeightModel::sqrt)); }},
        {"finalize_row_connections",
         [&] { return adapt::finalize_row_connections(in.lines, 40, false, product, false); }},
    };
}

} // namespace

TEST_CASE("long_calls_ask_the_hook_and_stop_when_told") {
    const Inputs in;
    for (const auto &entry : long_calls(in)) {
        // Named without a structured binding: CAPTURE reads it from a lambda, and C++17
        // lambdas cannot capture structured bindings (Clang refuses).
        const std::string &name = entry.first;
        const auto &call = entry.second;
        CAPTURE(name);
        // (The Python tests compare every result under the binding's hook, which lets calls
        // go on, with results computed without it.)
        Hook go;
        {
            const qel::CancelScope scope(Hook::answer, &go);
            CHECK_NOTHROW(call());
        }
        CHECK(go.asked >= 1);
        Hook stop{0, true};
        {
            const qel::CancelScope scope(Hook::answer, &stop);
            CHECK_THROWS_AS(call(), qel::Cancelled);
        }
        CHECK(stop.asked == 1);
    }
}

TEST_CASE("stanza_without_rows_allocates_nothing_for_its_codes") {
    // 10^8 codes and no row: the (0, choose_two(p)) result, at once.
    const double none = 0.0;
    const qel::Rows out =
        qel::accumulate_stanza(qel::MatView{&none, 0, 100000000}, 4, 0, true, false);
    CHECK(out.n_rows() == 0);
    CHECK(out.n_cols() == qel::choose_two(100000000));
    const qel::Rows directed =
        qel::accumulate_stanza(qel::MatView{&none, 0, 100000000}, 4, 0, true, true);
    CHECK(directed.n_cols() == qel::directed_count(100000000));
}
