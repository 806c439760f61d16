# Precompiled headers. The Boost, spdlog and standard headers below are included by nearly every
# source and add about two seconds to each compile; precompiled, they add well under one. A precompiled header is valid only for the flags it was built with, so there are three shared
# ones, built with the definitions corvo_base gives its users: corvo_pch_library (-fPIC) for the
# static libraries, corvo_pch_test (-fPIE, with GoogleTest, at the tests' level) for the test
# programs and corvo_pch_bench (-fPIE) for the benchmark programs. Only targets
# that link corvo_base may reuse them; GCC warns (-Winvalid-pch) and parses the headers instead when
# the flags differ. GCC only; -DCORVO_PCH=OFF builds without them, which also shows a source that
# forgets an include the precompiled header hid.
option(CORVO_PCH "precompile the common third-party headers (GCC)" ON)
if(CORVO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CORVO_PCH_ENABLED ON)
  # ccache caches a source compiled with a precompiled header only when it can see the header's
  # own preprocessed text.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

set(CORVO_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/describe.hpp> <boost/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)

# The owner of a shared precompiled header: compiled with what corvo_base passes on (its
# definitions and third-party libraries), without linking it, which would make a cycle.
function(corvo_pch_owner kind)
  set(stub ${CMAKE_BINARY_DIR}/pch/stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "")
  endif()
  add_library(corvo_pch_${kind} OBJECT ${stub})
  target_compile_definitions(corvo_pch_${kind} PRIVATE $<TARGET_PROPERTY:corvo_base,INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(corvo_pch_${kind} PRIVATE Boost::json Boost::headers spdlog::spdlog fmt::fmt)
  if(kind STREQUAL "test" OR kind STREQUAL "bench")
    # Test and benchmark programs are compiled as position-independent executables.
    set_target_properties(corvo_pch_${kind} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(corvo_pch_${kind} PRIVATE -fPIE)
  endif()
  if(kind STREQUAL "test")
    target_link_libraries(corvo_pch_test PRIVATE GTest::gtest)
    target_precompile_headers(corvo_pch_test PRIVATE ${CORVO_PCH_HEADERS} <gtest/gtest.h>)
  else()
    target_precompile_headers(corvo_pch_${kind} PRIVATE ${CORVO_PCH_HEADERS})
  endif()
endfunction()

# With a precompiled header, g++ 12 inlines differently and then reports its known false positives
# on the memcpy inside std::string copies (char_traits.h: "out of the bounds [0, 32]", "writing 67
# bytes into a region of size 16"; overlapping copies of 2^63 bytes; strings inside optionals and
# variants "may be used uninitialized"; a free of a "non-heap object"), which the same sources
# compiled without one do not show. A diagnostic pragma in the precompiled header does not reach
# them, so these warnings are off for these targets with g++ 12 only; a build with -DCORVO_PCH=OFF
# keeps them.
function(corvo_pch_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-restrict -Wno-maybe-uninitialized -Wno-free-nonheap-object>)
endfunction()

# corvo_use_pch(library|test|bench <targets>...): the targets compile with the shared precompiled header.
function(corvo_use_pch kind)
  if(NOT CORVO_PCH_ENABLED)
    return()
  endif()
  if(NOT TARGET corvo_pch_${kind})
    corvo_pch_owner(${kind})
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM corvo_pch_${kind})
    corvo_pch_warnings(${target})
  endforeach()
endfunction()

# corvo_own_pch(<target> <extra headers>...): a precompiled header of the target's own, for a
# target whose sources also share a heavy header of their own (Beast).
function(corvo_own_pch target)
  if(CORVO_PCH_ENABLED)
    target_precompile_headers(${target} PRIVATE ${CORVO_PCH_HEADERS} ${ARGN})
    corvo_pch_warnings(${target})
  endif()
endfunction()
