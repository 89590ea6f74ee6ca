// The main() of every test program that defines none of its own. It is compiled on its own
// (outside the unity batches) and taken from the test-support library only by a program that
// lacks a main(): a test file that needs one of its own (see child_args.hpp) calls run_tests.
#include "tndl/proto/testing/run_tests.hpp"

int main(int argc, char** argv) { return tndl::testing::run_tests(argc, argv); }
