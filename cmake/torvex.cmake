# Project-wide compile settings and helpers for module, test, bench and fuzz targets.

# Baseline x86-64 target: AVX2, FMA, BMI2, F16C. AVX-512 code lives in its own
# translation units (torvex_avx512_sources) and is chosen at run time.
set(TORVEX_BASE_FLAGS -Wall -Wextra -ffp-contract=off -mavx2 -mfma -mbmi2 -mf16c -mpopcnt -mlzcnt)
set(TORVEX_AVX512_FLAGS -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vbmi -mavx512vnni)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on the C++20 concepts level that clang does
  # not yet advertise although it compiles the header fine.
  list(APPEND TORVEX_BASE_FLAGS -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

add_compile_options(${TORVEX_BASE_FLAGS})

# mold (scripts/setup installs it) links the hundred-odd test executables, each
# pulling in the big static libraries, several times faster than ld.bfd.
find_program(TORVEX_MOLD mold)
if(TORVEX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Objects name the files of the clone as the compile cache spells them (in
# __FILE__ and the debug line tables): a file of the build folder relative to
# it, any other file of the clone by the way up from the build folder. So no
# object depends on where the clone lies (the compile cache serves one
# clone's objects to every other clone), and a cold build, given absolute
# paths, makes the objects a cached one does. The build folder's map comes
# last, so it wins inside the clone.
file(RELATIVE_PATH torvex_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" torvex_source_from_build "${torvex_source_from_build}")
if(torvex_source_from_build)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=${torvex_source_from_build}/)
endif()
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# The sanitizer and fuzz trees build at -O1 with line tables only: about half
# the compile time of -O2 -g, while reports still name files and lines.
if(TORVEX_SANITIZE OR TORVEX_FUZZ)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()
# UBSan without three of its checks, which together more than doubled
# the sanitizer tree's compile time (a check at nearly every load and member
# access): `null`, whose dereferences AddressSanitizer reports itself;
# `alignment`, as the x86 cores we build for load unaligned data and the
# aligned vector loads fault on their own; `vptr`, for the few polymorphic
# types here.
set(torvex_ubsan_skip -fno-sanitize=alignment,null,vptr)
if(TORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined ${torvex_ubsan_skip} -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TORVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined ${torvex_ubsan_skip} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds: the units of a module library or a test executable are
# compiled TORVEX_UNITY_BATCH at a time as one unit, so the headers they share
# are parsed, and their inline functions and templates compiled, once per
# batch. A unit that cannot share a batch (a name of its anonymous namespace,
# a static function or a macro clashing with another unit's) is listed in
# own_units.cmake. Units with their own compile options, definitions or
# include folders, units that skip the precompiled header, and units another
# target of the folder also compiles build alone, so no batch mixes flags.
# -DTORVEX_UNITY=OFF builds every unit alone.
#
# The batch files are written here rather than by CMake's own unity builds,
# whose batches include each unit by its absolute path: ours include it by a
# path relative to the batch file, so a batch compiles to the same object in
# every clone (the sanitizers' source locations included) and the compile
# cache can serve it to all of them.
option(TORVEX_UNITY "Compile the units of module and test targets in batches" ON)
set(TORVEX_UNITY_BATCH 8 CACHE STRING "Units per unity batch")
include(${CMAKE_CURRENT_LIST_DIR}/own_units.cmake)
# torvex_unity(TARGET SOURCES...): TARGET's units in batches, those listed in
# own_units.cmake alone. Called in the folder that defines TARGET; the
# batches are made at the end of that folder's list, once every property of
# its sources is set.
function(torvex_unity target)
  if(NOT TORVEX_UNITY)
    return()
  endif()
  foreach(src ${ARGN})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
    if(rel IN_LIST TORVEX_OWN_UNITS)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # A deferred call's arguments are read when it runs: name the target now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL torvex_unity_batches [[${target}]])")
endfunction()

# Whether SRC (as the folder's lists name it) can go into a batch.
function(torvex_unity_member src out)
  set(${out} OFF PARENT_SCOPE)
  if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "\\$<")
    return()
  endif()
  foreach(prop SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY SKIP_PRECOMPILE_HEADERS COMPILE_OPTIONS
               COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(value ${src} ${prop})
    if(value)
      return()
    endif()
  endforeach()
  set(${out} ON PARENT_SCOPE)
endfunction()

function(torvex_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} BINARY_DIR)
  # Units other targets of this folder compile too stay whole for them.
  set(shared)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(NOT t STREQUAL target)
      get_target_property(theirs ${t} SOURCES)
      if(theirs)
        foreach(src ${theirs})
          cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
          list(APPEND shared ${src})
        endforeach()
      endif()
    endif()
  endforeach()
  set(batch_dir ${folder}/CMakeFiles/${target}.dir/Batches)
  set(members)
  set(batch)
  set(index 0)
  list(APPEND sources "<end>")
  foreach(src ${sources})
    set(member OFF)
    if(NOT src STREQUAL "<end>")
      torvex_unity_member(${src} member)
      if(member)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
        if(abs IN_LIST shared)
          set(member OFF)
        else()
          list(APPEND batch ${abs})
          list(APPEND members ${src})
        endif()
      endif()
    endif()
    list(LENGTH batch size)
    if(size GREATER_EQUAL TORVEX_UNITY_BATCH OR (src STREQUAL "<end>" AND size GREATER 1))
      set(text "// The units of one batch of ${target}, written by the build.\n")
      foreach(unit ${batch})
        cmake_path(RELATIVE_PATH unit BASE_DIRECTORY ${batch_dir} OUTPUT_VARIABLE rel)
        string(APPEND text "#include \"${rel}\"\n")
      endforeach()
      set(file ${batch_dir}/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
      target_sources(${target} PRIVATE ${file})
      math(EXPR index "${index} + 1")
      set(batch)
    elseif(src STREQUAL "<end>" AND size EQUAL 1)
      # A last batch of one unit is just that unit.
      list(POP_BACK members)
    endif()
  endforeach()
  list(LENGTH members count)
  if(count GREATER 0)
    set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endfunction()

# torvex_module(NAME SOURCES a.cpp ... DEPS lib ... [PRIVATE_DEPS lib ...])
function(torvex_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(torvex_${name} STATIC ${M_SOURCES})
  torvex_unity(torvex_${name} ${M_SOURCES})
  target_include_directories(torvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(torvex_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# Mark sources that are compiled with the AVX-512 flags (run-time dispatched).
function(torvex_avx512_sources)
  # Their target flags differ from the shared precompiled header's: they parse
  # the headers themselves.
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${TORVEX_AVX512_FLAGS}"
    SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# torvex_built_paths(TARGET NAME PATH [NAME PATH ...]): defines each NAME in
# TARGET's units as PATH relative to the folder TARGET's binary is built in
# (PATH may be a generator expression such as $<TARGET_FILE:x>); the binary
# makes it absolute with torvex::test::built (tests/support/built_paths.hpp).
# No unit names the clone's place, so every clone shares the cached units.
function(torvex_built_paths target)
  get_target_property(folder ${target} BINARY_DIR)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE "${name}=\"$<PATH:RELATIVE_PATH,${path},${folder}>\"")
  endwhile()
endfunction()

# torvex_test(NAME SOURCES a.cpp ... LIBS lib ...): one GoogleTest executable, one CTest entry.
function(torvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  torvex_unity(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} torvex_built_paths GTest::gtest GTest::gtest_main)
  torvex_built_paths(test_${name} TORVEX_SOURCE_DIR ${CMAKE_SOURCE_DIR}
    TORVEX_SHARED_DATA_DIR ${CMAKE_SOURCE_DIR}/tests/data)
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "NO_COLOR=1;TORVEX_TEST=1;TORVEX_NO_UPDATE_CHECK=1;${TORVEX_VK_TEST_ENV}")
endfunction()

# torvex_bench(NAME SOURCES a.cpp ... LIBS lib ...): one Google Benchmark executable.
function(torvex_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  if(NOT TARGET benches)
    add_custom_target(benches)
  endif()
  add_dependencies(benches bench_${name})
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  # The benchmarks' shared helpers live in bench/common.
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
endfunction()

# torvex_fuzz(NAME SOURCES a.cpp ... LIBS lib ... [SEEDS s.cpp ...]): one libFuzzer
# target. SEEDS builds the plain executable fuzz_NAME-seeds, which scripts/test
# runs with the corpus folder as its argument before fuzzing.
function(torvex_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  if(F_SEEDS)
    add_executable(fuzz_${name}-seeds ${F_SEEDS})
    target_link_libraries(fuzz_${name}-seeds PRIVATE ${F_LIBS})
  endif()
endfunction()

# Precompiled headers. Nearly every unit includes a dozen standard headers and
# fmt (and every test GoogleTest): parsed once per tree into one precompiled
# header, they cost a unit a fraction of a second instead of several. Only
# system and third-party headers go in, so no project edit rebuilds it. A unit
# sees these names even where it does not include the header, so a header
# whose functions argument-dependent lookup would find in place of a unit's
# own stays out: <filesystem> brings std::quoted, <random> brings <numeric>
# (std::accumulate, std::iota). The tests' header adds <filesystem> back, as
# GoogleTest brings std::quoted anyway.
set(TORVEX_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
  <span> <sstream> <string> <string_view> <thread> <utility> <vector> <fmt/format.h>)

# torvex_pch_carrier(NAME HEADERS h ...): a static library of one empty unit
# that builds the precompiled header of NAME's folder flags, for
# torvex_reuse_pch to hand to the other targets.
function(torvex_pch_carrier name)
  cmake_parse_arguments(P "" "" "HEADERS" ${ARGN})
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Carries the shared precompiled header.\n")
  add_library(${name} STATIC ${src})
  # Its compiles start without the header an earlier build left.
  # (No compile cache leaves CMAKE_CXX_COMPILER_LAUNCHER empty, which the
  # unquoted list drops.)
  set(launcher sh ${CMAKE_SOURCE_DIR}/cmake/fresh_pch.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  set(headers)
  foreach(h ${P_HEADERS})
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# torvex_reuse_pch(CARRIER DIR): every static library and executable defined
# in DIR and its subfolders reuses CARRIER's precompiled header. Position-
# independent targets (the test drivers built as shared libraries) compile
# with other flags and keep parsing the headers themselves; so does a target
# that sets its own precompiled headers, and one that links no library (so
# not fmt either, whose defines the header was made with), and one marked
# TORVEX_OWN_HEADERS (built with other optimisation flags).
function(torvex_reuse_pch carrier dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t STREQUAL carrier)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(own_headers ${t} TORVEX_OWN_HEADERS)
    if((type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE") AND NOT pic AND NOT own AND NOT reused
       AND libs AND NOT own_headers)
      target_precompile_headers(${t} REUSE_FROM ${carrier})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    torvex_reuse_pch(${carrier} ${sub})
  endforeach()
endfunction()

# torvex_release_only(TEST ...): tests whose work runs where the sanitizers do
# not look (shaders on lavapipe, whose host side other tests of the sanitizer
# tree drive already) run in the release tree only. They carry the label
# "release_only" in every tree and are disabled, not dropped, in the sanitizer
# tree, so its ctest lists them as not run.
function(torvex_release_only)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS release_only)
  if(TORVEX_SANITIZE)
    set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
  endif()
endfunction()
