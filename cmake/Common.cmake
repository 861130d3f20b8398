# Shared dependencies and helpers for every target of the tree.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url system)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp 0.7 REQUIRED CONFIG)
find_package(GTest 1.12 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
include(GoogleTest)

# Beast and Asio are header-heavy; keep them in few translation units. Asio and Beast
# are compiled separately once (lib/base/src/asio_impl.cpp); ccache serves repeat builds.
add_library(zx_warnings INTERFACE)
target_compile_options(zx_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# zx_add_gtest(<name> SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(zx_add_gtest name)
  if(NOT "${ARGN}" MATCHES "LABELS")
    list(APPEND ARGN LABELS unit)
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zx_warnings)
  # CMake 3.25 flattens list-valued discovered-test properties, so a test carries one label:
  # the first one given.
  list(GET T_LABELS 0 label)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${label}")
endfunction()
