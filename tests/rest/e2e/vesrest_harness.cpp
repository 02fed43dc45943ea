/*
 * Gives the tests the program's path, fixed at build time.
 */
#include "tests/rest/e2e/vesrest_harness.h"

namespace vesmer::test {

const char* VesrestBinary() { return VESREST_BINARY; }

}  // namespace vesmer::test
