/*
 * Runs the registered test cases in turn and turns failed checks into messages on stderr and an
 * exit status. Register objects fill the case list before main starts; main then calls each
 * selected body, and a failing check inside it reaches fail, which raises a shared counter and
 * prints the labels of the Case objects alive at that moment. The list, the counter and the label
 * stack have no locking, so checks must run on one thread.
 */
#include "check.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace check {

namespace {

struct TestCase {
    const char *name;
    Body body;
};

// Function-local statics: registration runs during static initialisation of the
// test files, in no fixed order relative to this file.
std::vector<TestCase> &cases() {
    static std::vector<TestCase> all;
    return all;
}

std::vector<std::string> &labels() {
    static std::vector<std::string> stack;
    return stack;
}

int failures = 0;

} // namespace

Register::Register(const char *name, Body body) {
    cases().push_back({name, std::move(body)});
}

Case::Case(std::string label) {
    labels().push_back(std::move(label));
}
// Unwinding runs this before main catches an escaped exception, so that report carries no labels
// from the body.
Case::~Case() {
    labels().pop_back();
}

void fail(const char *file, int line, const std::string &what) {
    ++failures;
    std::string where;
    for (const std::string &label : labels())
        where += " [" + label + "]";
    std::fprintf(stderr, "%s:%d:%s %s\n", file, line, where.c_str(), what.c_str());
}

bool same(const arma::mat &actual, const arma::mat &expected) {
    if (actual.n_rows != expected.n_rows || actual.n_cols != expected.n_cols)
        return false;
    for (arma::uword k = 0; k < actual.n_elem; ++k) {
        const double a = actual[k], e = expected[k];
        // NaN compares unequal even to itself, so it needs its own branch; a NaN only in
        // `expected` fails through a != e.
        if (std::isnan(a) ? !std::isnan(e) : a != e)
            return false;
    }
    return true;
}

arma::rowvec row_of(const arma::mat &m, arma::uword i) {
    arma::rowvec out(m.n_cols);
    for (arma::uword j = 0; j < m.n_cols; ++j)
        out[j] = m(i, j);
    return out;
}

void set_row(arma::mat &m, arma::uword i, const arma::rowvec &values) {
    for (arma::uword j = 0; j < m.n_cols; ++j)
        m(i, j) = values[j];
}

arma::rowvec flat(const arma::mat &m) {
    return arma::rowvec(m.memptr(), m.n_elem);
}

std::string show(const arma::mat &m) {
    std::ostringstream out;
    // 17 significant digits tell any two different doubles apart.
    out.precision(17);
    out << m.n_rows << "x" << m.n_cols << " [";
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        out << (i ? "; " : "");
        for (arma::uword j = 0; j < m.n_cols; ++j)
            out << (j ? " " : "") << m(i, j);
    }
    out << "]";
    return out.str();
}

} // namespace check

// Runs every test case, or those whose name contains the first argument.
int main(int argc, char **argv) {
    const char *filter = argc > 1 ? argv[1] : "";
    int run = 0;
    for (const check::TestCase &test : check::cases()) {
        // The empty default filter is found in every name, so all cases run.
        if (std::strstr(test.name, filter) == nullptr)
            continue;
        ++run;
        // Checks do not stop a body, so a case passed if the counter has not moved.
        const int before = check::failures;
        try {
            test.body();
        } catch (const std::exception &e) {
            check::fail(test.name, 0, std::string("unexpected exception: ") + e.what());
        } catch (...) {
            check::fail(test.name, 0, "unexpected exception of a non-standard type");
        }
        std::printf("%-4s %s\n", check::failures == before ? "ok" : "FAIL", test.name);
    }
    std::printf("%d test cases, %d failed checks\n", run, check::failures);
    // A filter that matches nothing exits with 1.
    return check::failures == 0 && run > 0 ? 0 : 1;
}
