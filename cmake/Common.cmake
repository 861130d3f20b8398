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
# Designated initializers name the members they set and leave the rest to their defaults, on
# purpose: -Wextra's missing-field-initializers would ask for every member of every such record.
target_compile_options(zx_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter
                                             -Wno-missing-field-initializers)
# GCC 12 takes the sized operator delete of Asio's coroutine frames for a mismatched delete
# (the frames are allocated by the matching operator new); later compilers do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zx_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
# Warnings as errors for the project's own code (`make test` sets it, so CI keeps the build clean).
option(ZX_WERROR "Treat compiler warnings as errors" OFF)
if(ZX_WERROR)
  target_compile_options(zx_warnings INTERFACE -Werror)
endif()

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

# Fuzzing (-DZX_FUZZ=ON, clang only; `make fuzz` builds such a tree apart and runs it). Every
# target of the tree is built with coverage and the sanitizers, so that each fuzzer is guided
# by the code it reaches inside the libraries too.
if(ZX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZX_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # -O1 with line tables only, as fuzzing builds usually are: quicker to build and run than -O2.
  # Clang 14 cannot assemble coroutines that carry both the coverage hooks and the "function"
  # check ("Cannot represent a difference across sections"), so that one check stays off.
  # Sized deallocation, which g++ has by default and the arenas use, is opt-in for clang 14.
  add_compile_options(-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize=function -fno-sanitize-recover=undefined -fsized-deallocation)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(zx_fuzzers)
endif()

# zx_add_fuzzer(<name> SOURCES ... LIBS ... CORPUS <folder> [OPTIONS <file>]): one libFuzzer
# binary, built by the target zx_fuzzers and listed with its seed corpus and its options file
# (size cap, dictionary) in <build>/fuzzers.txt.
function(zx_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;OPTIONS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zx_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY ZX_FUZZERS "$<TARGET_FILE:${name}> ${F_CORPUS} ${F_OPTIONS}")
endfunction()
