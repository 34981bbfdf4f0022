// The test runner: doctest's main, defined once for every test file. It takes doctest's
// options, for example -tc='*fold*' to run the test cases whose name contains "fold".
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
