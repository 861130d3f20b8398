# zx_kube_core: kubeconfig, REST configuration, transport, REST and dynamic clients, discovery.
add_library(zx_kube_core STATIC
  src/core/yaml.cpp
  src/core/kubeconfig.cpp
  src/core/private_kubeconfig.cpp
  src/core/rest_config.cpp
  src/core/api_error.cpp
  src/core/api_path.cpp
  src/core/credentials.cpp
  src/core/transport.cpp
  src/core/response_stream.cpp
  src/core/connection_pool.cpp
  src/core/transport_tls.cpp
  src/core/rate_limiter.cpp
  src/core/websocket_dial.cpp
  src/core/rest_client.cpp
  src/core/resource_list.cpp
  src/core/discovery.cpp)
target_include_directories(zx_kube_core PUBLIC include PRIVATE src/core)
target_link_libraries(zx_kube_core PUBLIC zx_base zx_asio Boost::json Boost::url
                      PRIVATE yaml-cpp zx_warnings)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test/core/CMakeLists.txt)
  add_subdirectory(test/core)
endif()
if(ZX_FUZZ AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CMakeLists.txt)
  add_subdirectory(fuzz)
endif()
