# zx_kube_stream: quantities, watch, informers, the work queue, exec, port-forward and log
# streams. Built on zx_kube_core's transport and REST client.
add_library(zx_kube_stream STATIC
  src/stream/quantity.cpp
  src/stream/clock.cpp
  src/stream/watch_decoder.cpp
  src/stream/watch.cpp
  src/stream/informer.cpp
  src/stream/lister_watcher.cpp
  src/stream/exec.cpp
  src/stream/portforward.cpp
  src/stream/logs.cpp)
target_include_directories(zx_kube_stream PUBLIC include)
target_link_libraries(zx_kube_stream PUBLIC zx_kube_core zx_base zx_asio Boost::json
                      PRIVATE zx_warnings)

zx_add_gtest(zx_kube_stream_test
  SOURCES test/stream/quantity_test.cpp
          test/stream/watch_decoder_test.cpp
          test/stream/workqueue_test.cpp
          test/stream/informer_test.cpp
          test/stream/streams_test.cpp
  LIBS zx_kube_stream
  LABELS unit)
# Options are written as designated initializers that leave the defaults out.
target_compile_options(zx_kube_stream_test PRIVATE -Wno-missing-field-initializers)

# libFuzzer target of the watch event decoder (configure with clang and -DZX_FUZZ=ON). The
# decoder alone is compiled into it, without the rest of the streams library.
if(ZX_FUZZ)
  zx_add_fuzzer(zx_kube_watch_event_fuzz
    SOURCES fuzz/watch_event_fuzz.cpp src/stream/watch_decoder.cpp
    LIBS zx_base Boost::json
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/watch_event)
  target_include_directories(zx_kube_watch_event_fuzz PRIVATE include)
endif()

# End-to-end tests against the fake API server (Node.js). tests/ is configured after lib/, so
# the test is defined once the whole tree is read.
function(zx_kube_stream_e2e)
  if(ZX_WITH_FAKE_APISERVER AND TARGET zx_fake_apiserver)
    zx_add_gtest(zx_kube_stream_e2e_test
      SOURCES ${ZX_KUBE_STREAM_DIR}/test/stream/e2e_test.cpp
      LIBS zx_kube_stream zx_fake_apiserver
      LABELS fake)
    target_compile_options(zx_kube_stream_e2e_test PRIVATE -Wno-missing-field-initializers)
  endif()
endfunction()
set(ZX_KUBE_STREAM_DIR ${CMAKE_CURRENT_SOURCE_DIR} CACHE INTERNAL "")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zx_kube_stream_e2e)
