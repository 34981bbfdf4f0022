// Cancellation: every long loop asks the hook as its work mounts up, a hook that says stop
// ends the call with qel::Cancelled, and one that never does changes no result.
#include "adapt.hpp"
#include "support.hpp"
#include "cancel.hpp"
#include "decay.hpp"
#include "kernels.hpp"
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

// Each call does several budgets of work, so its loops must ask the hook on the way.
std::vector<std::pair<std::string, std::function<arma::mat()>>> long_calls() {
    const arma::uword n = 3000;
    const arma::mat codes = arma::ones(n, 4), many = arma::ones(120000, 12);
    const arma::mat tall = arma::ones(400000, 12), lines = arma::ones(n, 40 * 40);
    const arma::vec times = arma::zeros(n);
    const arma::imat none(n, 0);
    std::vector<int> rows(n);
    for (arma::uword k = 0; k < n; ++k)
        rows[k] = static_cast<int>(k);
    const auto all = [](const arma::mat &m) { return m; };
    const auto product = qel::WeightModel::product;
    return {
        {"apply_tensor_unit default",
         [=] {
             return all(adapt::apply_tensor_unit({1, 1e9}, {2}, {}, {}, {}, none, rows, codes,
                                                 times, true, true)
                            .row_connection_counts);
         }},
        {"apply_tensor_unit general",
         [=] {
             return all(adapt::apply_tensor_unit({1, 1e9, 0}, {3}, {}, {}, {0}, none, rows,
                                                 codes, times, false, false)
                            .row_connection_counts);
         }},
        {"accumulate_unit_networks",
         [=] {
             return all(adapt::accumulate_unit_networks({1, 1e9}, {2}, {}, {}, {}, none, rows,
                                                        codes, times, false, product, true, false)
                            .row_connection_counts);
         }},
        {"accumulate_unit",
         [=] {
             const qel::DistanceDecayFn ones = [](qel::Rows d) {
                 return adapt::weights(arma::vec(d.n_elem(), arma::fill::ones));
             };
             return arma::mat(adapt::rowvec(qel::accumulate_unit(adapt::rows(codes), rows, ones,
                                                                 false)));
         }},
        {"accumulate_stanza",
         [=] { return adapt::mat(qel::accumulate_stanza(adapt::rows(many), 5, 2, true, false)); }},
        {"row_connections", [=] { return adapt::mat(qel::row_connections(adapt::rows(many), false)); }},
        {"rolling_window_sum",
         [=] { return adapt::mat(qel::rolling_window_sum(adapt::rows(tall), 10)); }},
        {"weight_rows", [=] { return adapt::weight_rows(tall, false, qel::WeightModel::sqrt); }},
        {"finalize_row_connections",
         [=] { return adapt::finalize_row_connections(lines, 40, false, product, false); }},
    };
}

} // namespace

TEST_CASE("long_calls_ask_the_hook_and_stop_when_told") {
    for (const auto &[name, call] : long_calls()) {
        CAPTURE(name);
        const arma::mat plain = call();
        Hook go;
        {
            const qel::CancelScope scope(Hook::answer, &go);
            CHECK(support::same(call(), plain));
        }
        CHECK(go.asked >= 1);
        Hook stop{0, true};
        {
            const qel::CancelScope scope(Hook::answer, &stop);
            CHECK_THROWS_AS(call(), qel::Cancelled);
        }
        CHECK(stop.asked == 1);
        // Out of the scope the hook is gone: the call runs to its end.
        CHECK(support::same(call(), plain));
        CHECK(stop.asked == 1);
    }
}

TEST_CASE("stanza_without_rows_allocates_nothing_for_its_codes") {
    // 10^8 codes and no row: the (0, choose_two(p)) result, at once.
    const double none = 0.0;
    const qel::Rows out = qel::accumulate_stanza(qel::MatView{&none, 0, 100000000}, 4, 0, true,
                                                 false);
    CHECK(out.n_rows() == 0);
    CHECK(out.n_cols() == qel::choose_two(100000000));
    const qel::Rows directed =
        qel::accumulate_stanza(qel::MatView{&none, 0, 100000000}, 4, 0, true, true);
    CHECK(directed.n_cols() == qel::directed_count(100000000));
}
