# Helpers shared by every component's CMakeLists.txt.

# GoogleTest is needed by the tests and by the benchmarks, which reuse the tests' bus fixture.
if(CORVEX_TESTS OR CORVEX_BENCH)
  find_package(GTest REQUIRED)
endif()
if(CORVEX_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

# corvex_hide_internals(<target> [<version script>])
# A shared library exports only what its public headers mark CORVEX_EXPORT. Hidden visibility
# does that for the library's own code; the version script (the documented list, with
# `local: *`) also keeps in what the compiler emits with default visibility anyway: the
# instantiated templates of the standard library and RapidJSON, and what static libraries
# linked into it (corvex_common) bring along.
function(corvex_hide_internals target)
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    if(ARGC GREATER 1)
      target_link_options(${target} PRIVATE "-Wl,--version-script=${ARGV1}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARGV1})
    endif()
  endif()
endfunction()

# corvex_install_pc(<template> <name>)
# Configures <template> into <name>.pc for the installed tree. The file finds its prefix from
# its own place (${pcfiledir}), so the tree stays usable wherever it is installed or moved.
function(corvex_install_pc template name)
  set(up "")
  string(REPLACE "/" ";" parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(p ${parts})
    string(APPEND up "/..")
  endforeach()
  set(PC_PREFIX "\${pcfiledir}${up}")
  configure_file(${template} ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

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
  # Each case is labelled with its binary's name, so that a run can pick binaries (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS ${name})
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

# The installed program directory: laid out like the build tree (services in bin/, the
# function runtimes in bin/runtime/, config/ and VERSION beside bin/), because fnhost finds
# its runtimes and gwagent its settings from the place of their own binary. Services are started
# by systemd, not by hand, so they live here rather than on PATH (FHS: libexec/<package>).
set(CORVEX_INSTALL_PROGDIR ${CMAKE_INSTALL_LIBEXECDIR}/corvex)

# corvex_install_service(<target> [<subfolder of the program directory>])
# Installs a service's binary into the program directory (bin/ unless a subfolder is given),
# with a run path that finds the installed libraries from there.
function(corvex_install_service target)
  set(dir ${CORVEX_INSTALL_PROGDIR}/bin)
  if(ARGC GREATER 1)
    set(dir ${CORVEX_INSTALL_PROGDIR}/${ARGV1})
  endif()
  file(RELATIVE_PATH up /p/${dir} /p/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}")
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()
