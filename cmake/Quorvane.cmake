# Shared build rules: warnings, sanitizers, one static library per component.

set(QV_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
# GCC 12's flow-based warnings report false positives inside libstdc++ once the optimiser
# inlines it (memmove "overflows" and "overreads", string "restrict" overlaps, coroutine frame
# deletes, variant members "maybe uninitialized"); they stay on where they are
# reliable, in unoptimised builds (the ThreadSanitizer build is optimised).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QV_WARNING_FLAGS $<$<OR:$<NOT:$<CONFIG:Debug>>,$<BOOL:${QV_TSAN}>>:-Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict -Wno-array-bounds -Wno-mismatched-new-delete -Wno-maybe-uninitialized>)
endif()

if(QV_SANITIZE)
  # Line tables are all the sanitizers' reports need; full debug info makes every test binary
  # several hundred megabytes.
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
  # Without PIE the sanitizers' per-check data needs no load-time relocations, and compressed
  # debug sections: together they nearly halve every test binary and object.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
    -fno-pie -gz)
  add_link_options(-fsanitize=address,undefined -no-pie -gz)
endif()
# ThreadSanitizer cannot share a build with AddressSanitizer; it gets its own build dir.
if(QV_TSAN)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_TSAN and QV_SANITIZE exclude each other")
  endif()
  set(CMAKE_C_FLAGS_DEBUG "-g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1")
  # -O1 keeps the threaded tests' run time near the ASan build's; TSan slows them 5-15x unoptimised.
  add_compile_options(-fsanitize=thread -O1 -fno-omit-frame-pointer -gz)
  # TSan cannot see Asio's bare fences (GCC refuses them under -Werror=tsan); without them Asio
  # orders handlers through its scheduler's mutex, which TSan does see.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  # Asio's reference counts keep their acquire fence (no switch); GCC warns of it on every use.
  add_compile_options(-Wno-tsan)
  add_link_options(-fsanitize=thread -gz)
endif()
# Clang 14 cannot emit its call-type check ("function") in the split parts of a coroutine
# ("Cannot represent a difference across sections"); every other check stays on.
if(QV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fno-sanitize=function)
endif()

# The fuzz build instruments every library for coverage; only the targets link libFuzzer's main.
# It is optimised a little: an unoptimised target runs several times fewer inputs in CI's time.
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (scripts/fuzz configures it)")
  endif()
  set(CMAKE_C_FLAGS_DEBUG "-O1 -g1")
  set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g1")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Unity builds: each target compiles its sources in batches, so the Asio, Beast and GoogleTest
# templates every file uses are instantiated and generated once a batch instead of once a file (the
# coroutine-heavy suites compile in about 60% of the time; batches of 16 take a quarter less than
# batches of 8, while one batch for a whole suite takes longer than three). QV_UNITY=OFF compiles
# file by file.
option(QV_UNITY "Compile each target's sources in batches" ON)
if(QV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
  # A batch makes every .cpp but the first an included file, where GCC takes a type with internal
  # linkage in a member's type for a header's fault.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QV_WARNING_FLAGS -Wno-subobject-linkage)
  endif()
endif()

# lld links the large sanitizer binaries several times faster than ld.bfd.
find_program(QV_LLD ld.lld)
if(QV_LLD)
  add_link_options(-fuse-ld=lld)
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
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${A_DEPS})
  qv_warnings(qv_${name})
endfunction()

# Builds <dir>/<name>/**/*.cpp into the executable <target>, linked with component <name> (and,
# through it, what that component uses) plus the libraries listed in <dir>/<name>/LINK, so one
# broken component cannot stop another's tests. Sets <found> to whether there were sources.
function(qv_component_executable dir name target found)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/${name}/*.cpp)
  set(${found} FALSE PARENT_SCOPE)
  if(NOT srcs)
    return()
  endif()
  set(libs)
  if(TARGET qv_${name})
    list(APPEND libs qv_${name})
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${name}/LINK)
    file(STRINGS ${PROJECT_SOURCE_DIR}/${dir}/${name}/LINK extra)
    list(APPEND libs ${extra})
  endif()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${libs} qv_test_support Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  qv_warnings(${target})
  set(${found} TRUE PARENT_SCOPE)
endfunction()

# Each ctest entry's time-out, only a backstop: tests that run a loop, a child or a peer end
# themselves much earlier, each with its own deadlines, failing with what they waited for. Below
# CI's limit, yet above a shard's run on a machine loaded four times over (up to about 310 s).
set(QV_CTEST_TIMEOUT 900)

# The ThreadSanitizer build (QV_TSAN) runs only the suites whose code runs threads, and of the
# workspace's only the tests that run its pool, cancels, shells and git children on threads: the
# rest decodes files on one thread, which ASan covers and TSan would only slow down.
set(QV_TSAN_SUITES platform link session workspace)
set(QV_TSAN_FILTER_workspace "BlockingPool.*:WorkspaceLifecycle.*:Shells.*:GitRunner.*:LinkSwap.*:\
GitCommit.CancelledInASlowHookLeavesNoIndexLock:GitWrite.BusyBeatsThePathChecksWhichComeBeforeGit:\
GitWriteOutcome.TheRequestDeadlineEndsAHangingHook:FilePreview.FifoIsAnsweredAtOnce")
# TSan holds a signal back until its handler would return, so a handler that sets the default
# action and raises the signal again returns instead of ending the process.
set(QV_TSAN_FILTER_platform "-LocalTerminal.RawModeIsRestoredWhenASignalEndsTheProcess")
# TSan's shadow of every touched page counts in the resident set the first bounds; the second
# needs the relay to take the backlog within the program's 3 s wait for delivery, which TSan's
# slowdown on a loaded machine overruns.
set(QV_TSAN_FILTER_session "-PairedSlowRelay.FloodsOfOtherTrafficNeverHoldUpTheLocalTerminal:\
PairedSlowRelay.AnExitWhileTheLinkIsBehindReachesTheApp")

# tests/<name>/ becomes one GoogleTest binary, run by ctest.
function(qv_test name)
  set(filter)
  if(QV_TSAN)
    if(NOT name IN_LIST QV_TSAN_SUITES)
      return()
    endif()
    if(DEFINED QV_TSAN_FILTER_${name})
      set(filter --gtest_filter=${QV_TSAN_FILTER_${name}})
    endif()
  endif()
  qv_component_executable(tests ${name} qv_${name}_tests found)
  if(NOT found)
    return()
  endif()
  target_link_libraries(qv_${name}_tests PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  if(QV_TSAN)
    add_dependencies(qv_tsan_tests qv_${name}_tests)
  endif()
  # The long suites run as several ctest entries (GoogleTest's shards), so each stays far below its
  # time-out on a loaded machine and the shards share the cores.
  set(shards 1)
  if(DEFINED QV_TEST_SHARDS_${name})
    set(shards ${QV_TEST_SHARDS_${name}})
  endif()
  if(shards EQUAL 1)
    add_test(NAME ${name} COMMAND qv_${name}_tests --gtest_color=no ${filter})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${QV_CTEST_TIMEOUT})
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}_${i} COMMAND qv_${name}_tests --gtest_color=no ${filter})
    set_tests_properties(${name}_${i} PROPERTIES TIMEOUT ${QV_CTEST_TIMEOUT}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

set(QV_TEST_SHARDS_workspace 4)
set(QV_TEST_SHARDS_mirror 4)
set(QV_TEST_SHARDS_session 3)
set(QV_TEST_SHARDS_launcher 2)
set(QV_TEST_SHARDS_cli 4)

# bench/<name>/ becomes one Google Benchmark binary; ctest runs it briefly as a smoke test, which
# fails when a benchmark reports an error (bench/common's main); one that skips itself passes.
function(qv_bench name)
  qv_component_executable(bench ${name} qv_${name}_bench found)
  if(NOT found)
    return()
  endif()
  target_link_libraries(qv_${name}_bench PRIVATE benchmark::benchmark qv_bench_main)
  if(QV_TESTS)
    add_test(NAME bench_${name}_smoke COMMAND qv_${name}_bench --benchmark_min_time=0.001)
    set_tests_properties(bench_${name}_smoke PROPERTIES TIMEOUT ${QV_CTEST_TIMEOUT} ENVIRONMENT QV_BENCH_SMOKE=1)
  endif()
endfunction()
