// The rpc tests end without running static destructors: a client left with a failed connection
// keeps gRPC's own threads busy at exit, and they would race the destructors (an abort in gRPC's
// reference counts after every test has passed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(status);
}
