# Shared build rules: warnings, sanitizers, one static library per component.

set(QV_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

function(qv_warnings target)
  target_compile_options(${target} PRIVATE ${QV_WARNING_FLAGS})
endfunction()

# qv_library(<name> [DIR <dir>] DEPS <libs...>): <dir>/*.cpp (default: the current source dir,
# recursively) become the static library qv_<name>.
function(qv_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  if(A_DIR)
    file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${A_DEPS})
  qv_warnings(qv_${name})
endfunction()

# tests/<name>/*.cpp become one GoogleTest binary, run by ctest.
function(qv_test name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # A suite links its own component (and, through it, what that component uses), plus the
  # extra libraries listed in tests/<name>/LINK, so one broken component cannot stop another's tests.
  set(libs)
  if(TARGET qv_${name})
    list(APPEND libs qv_${name})
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${name}/LINK)
    file(STRINGS ${PROJECT_SOURCE_DIR}/tests/${name}/LINK extra)
    list(APPEND libs ${extra})
  endif()
  add_executable(qv_${name}_tests ${srcs})
  target_include_directories(qv_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name}_tests PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(qv_${name}_tests PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  qv_warnings(qv_${name}_tests)
  add_test(NAME ${name} COMMAND qv_${name}_tests --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# bench/<name>/*.cpp become one Google Benchmark binary; ctest runs it briefly as a smoke test.
function(qv_bench name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(libs)
  if(TARGET qv_${name})
    list(APPEND libs qv_${name})
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/bench/${name}/LINK)
    file(STRINGS ${PROJECT_SOURCE_DIR}/bench/${name}/LINK extra)
    list(APPEND libs ${extra})
  endif()
  add_executable(qv_${name}_bench ${srcs})
  target_include_directories(qv_${name}_bench PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name}_bench PRIVATE ${libs} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  qv_warnings(qv_${name}_bench)
  if(QV_TESTS)
    add_test(NAME bench_${name}_smoke COMMAND qv_${name}_bench --benchmark_min_time=0.001)
    set_tests_properties(bench_${name}_smoke PROPERTIES TIMEOUT 900 ENVIRONMENT QV_BENCH_SMOKE=1)
  endif()
endfunction()
