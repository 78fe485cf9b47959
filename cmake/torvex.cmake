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

# The sanitizer and fuzz trees build at -O1 with line tables only: about half
# the compile time of -O2 -g, while reports still name files and lines.
if(TORVEX_SANITIZE OR TORVEX_FUZZ)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()
if(TORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TORVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# torvex_module(NAME SOURCES a.cpp ... DEPS lib ... [PRIVATE_DEPS lib ...])
function(torvex_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(torvex_${name} STATIC ${M_SOURCES})
  target_include_directories(torvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(torvex_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# Mark sources that are compiled with the AVX-512 flags (run-time dispatched).
function(torvex_avx512_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${TORVEX_AVX512_FLAGS}")
endfunction()

# torvex_test(NAME SOURCES a.cpp ... LIBS lib ...): one GoogleTest executable, one CTest entry.
function(torvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    TORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TORVEX_SHARED_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "NO_COLOR=1;TORVEX_TEST=1;TORVEX_NO_UPDATE_CHECK=1;${TORVEX_VK_TEST_ENV}")
endfunction()

# torvex_bench(NAME SOURCES a.cpp ... LIBS lib ...): one Google Benchmark executable.
function(torvex_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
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
