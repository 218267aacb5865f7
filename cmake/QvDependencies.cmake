find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(QV_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# Firebird client (libfbclient2 + firebird-dev): no CMake package, plain library and headers.
find_library(FBCLIENT_LIBRARY NAMES fbclient REQUIRED)
find_path(FIREBIRD_INCLUDE_DIR NAMES firebird/Interface.h REQUIRED)
add_library(qv_fbclient INTERFACE)
target_link_libraries(qv_fbclient INTERFACE ${FBCLIENT_LIBRARY})
target_include_directories(qv_fbclient SYSTEM INTERFACE ${FIREBIRD_INCLUDE_DIR})

# Standalone Asio (libasio-dev) is header only.
add_library(qv_asio INTERFACE)
target_compile_definitions(qv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qv_asio INTERFACE Threads::Threads)

pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
