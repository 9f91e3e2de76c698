# Helpers for the project's tests, benchmarks and fuzzers.
include(GoogleTest)

# zivedi_test(NAME SOURCES ... LIBS ... [PROPERTIES ...])
# One GoogleTest executable; its cases become ctest tests. On the win32 build ctest runs them
# under Wine through CMAKE_CROSSCOMPILING_EMULATOR; discovery happens at test time because a
# fresh Wine prefix is too slow for discovery at build time.
function(zivedi_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT TARGET GTest::gtest)
    find_package(GTest CONFIG REQUIRED)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS ${name}
      # Machine-wide places of the posix build stay inside the build tree; tests that need a
      # root of their own make one.
      ENVIRONMENT "ZIVEDI_ROOT=${CMAKE_BINARY_DIR}/test-root"
      ${T_PROPERTIES})
endfunction()

# zivedi_bench(NAME SOURCES ... LIBS ...)
function(zivedi_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/common)
endfunction()

# zivedi_fuzzer(NAME SOURCES ... LIBS ...)
function(zivedi_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
