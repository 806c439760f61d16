// The library's exported no-op functions, looked up the way a host looks them up.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(ExportedStubs, ConnectDisconnectAndRecvAreOneFunctionAndNoneDoesAnything) {
    void* lib = ::dlopen(CORVO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using Stub = void (*)();
    auto init = reinterpret_cast<Stub>(::dlsym(lib, "corvo_ipc_init"));
    auto connect = reinterpret_cast<Stub>(::dlsym(lib, "corvo_ipc_connect"));
    auto disconnect = reinterpret_cast<Stub>(::dlsym(lib, "corvo_ipc_disconnect"));
    auto recv = reinterpret_cast<Stub>(::dlsym(lib, "corvo_ipc_recv"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(disconnect, connect);
    EXPECT_EQ(recv, connect);
    for (Stub stub : {init, connect, disconnect, recv}) stub();
    for (Stub stub : {init, connect, disconnect, recv}) stub();
}

}  // namespace
