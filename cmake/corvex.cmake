# Helpers shared by every component's CMakeLists.txt.

# GoogleTest is needed even without tests: the benchmarks reuse the tests' bus fixture.
find_package(GTest REQUIRED)
if(CORVEX_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

# corvex_add_gtest(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary, each of its cases registered with ctest as its own test.
function(corvex_add_gtest name)
  if(NOT CORVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
endfunction()

# corvex_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target (clang only, CORVEX_FUZZ=ON), placed in <build>/fuzz where
# `./gateway.sh fuzz` and the test command find it.
function(corvex_add_fuzzer name)
  if(NOT CORVEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # gateway.sh reads the list to build only the fuzz targets.
  set_property(GLOBAL APPEND PROPERTY CORVEX_FUZZ_TARGETS ${name})
  get_property(all GLOBAL PROPERTY CORVEX_FUZZ_TARGETS)
  string(REPLACE ";" "\n" lines "${all}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()
