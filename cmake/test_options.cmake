# The test programs' own units are compiled at a lighter optimisation level than the libraries:
# a test source instantiates hundreds of coroutine frames and fakes that are run once, and -O2
# spends most of such a unit's compile on them. The libraries a test links keep the build type's
# flags, so the code under test is the code that ships. An empty CORVO_TEST_OPTIMISATION keeps the
# build type's level for the tests too; a Debug build keeps its own.
set(CORVO_TEST_OPTIMISATION "-Og" CACHE STRING
    "optimisation flag of the test programs' own units (empty: the build type's)")

# A target is a test target when it links GoogleTest and not Google Benchmark (benchmarks are
# measured at the libraries' level), or when its CORVO_TEST_CODE property is set: code that only
# test programs link, such as a local server the tests talk to.
function(corvo_is_test_target target result)
  get_target_property(marked ${target} CORVO_TEST_CODE)
  if(marked)
    set(${result} ON PARENT_SCOPE)
    return()
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(${result} OFF PARENT_SCOPE)
  if(NOT libs)
    return()
  endif()
  if(libs MATCHES "benchmark::")
    return()
  endif()
  if(libs MATCHES "GTest::")
    set(${result} ON PARENT_SCOPE)
  endif()
endfunction()

# corvo_apply_test_optimisation(<dir>): every test target defined in <dir> and below.
function(corvo_apply_test_optimisation dir)
  if(NOT CORVO_TEST_OPTIMISATION)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      corvo_is_test_target(${target} is_test)
      if(is_test)
        target_compile_options(${target} PRIVATE
          $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:${CORVO_TEST_OPTIMISATION}>)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    corvo_apply_test_optimisation(${subdir})
  endforeach()
endfunction()

# GoogleTest's discovery lists each test program's tests right after its link, with a 5 s limit by
# default: a large program on a loaded machine, or a sanitized one, can take longer to start, and
# its tests are then lost to ctest. Every program gets 30 s unless its call names its own limit.
function(gtest_discover_tests target)
  if(NOT "DISCOVERY_TIMEOUT" IN_LIST ARGN)
    list(APPEND ARGN DISCOVERY_TIMEOUT 30)
  endif()
  _gtest_discover_tests(${target} ${ARGN})
endfunction()
