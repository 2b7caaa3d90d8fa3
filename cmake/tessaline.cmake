# One function per kind of target, so that each library's CMakeLists.txt only
# names its dependencies and new files are picked up without editing it.

# tessaline_library(<target> [DEPS <targets...>] [TEST_DEPS <targets...>])
# Sources: src/**/*.cpp; public headers: include/; tests: tests/**/*.cpp
# (one test program per library); fuzz targets: fuzz/*.cpp, one program each.
function(tessaline_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  tessaline_tests(${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${target} ${ARG_TEST_DEPS})
  tessaline_fuzzers(${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
endfunction()

# tessaline_tests(<target> <dir> DEPS ...): one GoogleTest program from <dir>/**/*.cpp.
function(tessaline_tests target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT TESSALINE_TESTS OR TESSALINE_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target}_tests ${tests})
  target_link_libraries(${target}_tests PRIVATE ${ARG_DEPS} tessaline_test_main GTest::gmock)
  tessaline_line_tables_only(${target}_tests)
  tessaline_unity_build(${target}_tests)
  # The test sources themselves (fixtures, tables of cases, assertions) build
  # at -O1: half the processor time of -O2 for them, while the code under
  # test comes from the libraries, which keep the build type's -O2.
  target_compile_options(${target}_tests PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  target_compile_definitions(${target}_tests PRIVATE
    TESSALINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSALINE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A parameterised case is named by its suite's name generator alone: the
  # printed parameter (raw bytes, pointers included) would make the name
  # change from build to build.
  gtest_discover_tests(${target}_tests
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# tessaline_line_tables_only(<target>): in a RelWithDebInfo build, the
# target's own units keep only line tables as debug information (-g1), for a
# test program, benchmark or test helper: their full debug information was a
# fair share of what a cold build spends (writing it, then linking it), and a
# failure's backtrace still names files and lines. The libraries and shipped
# programs keep the build type's flags; a Debug build keeps everything.
function(tessaline_line_tables_only target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

# tessaline_unity_build(<target>): the target's units are compiled in batches,
# each batch one translation unit. A test program's units include the same
# heavy headers (GoogleTest, Asio, the core's services) and instantiate the
# same templates, and most of what each unit cost was parsing those and
# generating those instantiations once more; a batch does it once. A file
# that cannot share a unit with others says so with SKIP_UNITY_BUILD_INCLUDE.
# In a batch every source is an included file, so GCC takes a coroutine frame
# that holds a file-local type for a header's and warns of it.
function(tessaline_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSALINE_UNITY_BATCH})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endfunction()

# tessaline_fuzzers(<library> <dir>): each <dir>/fuzz_*.cpp becomes a libFuzzer
# program, built only in a TESSALINE_FUZZ build (clang).
function(tessaline_fuzzers library dir)
  if(NOT TESSALINE_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(source ${fuzzers})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${library})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TESSALINE_FUZZERS ${name})
  endforeach()
endfunction()

if(TESSALINE_FUZZ)
  # Instrument the libraries themselves so the fuzzer sees their branches.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  # Nothing of this build ships: line tables are what a finding's trace needs,
  # and -O1 is what libFuzzer's own guide builds with.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)
  add_link_options(-fsanitize=address,undefined)
endif()
