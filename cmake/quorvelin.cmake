# Several people add libraries at once; a target whose files are not all there yet is skipped with a
# warning, unless QUORVELIN_STRICT is on (as it is for `make test` and CI), where it is an error.
function(_quorvelin_sources_present out)
  set(_ok TRUE)
  foreach(_s IN LISTS ARGN)
    if(IS_ABSOLUTE "${_s}")
      set(_p "${_s}")
    else()
      set(_p "${CMAKE_CURRENT_SOURCE_DIR}/${_s}")
    endif()
    if(NOT EXISTS "${_p}")
      if(QUORVELIN_STRICT)
        message(FATAL_ERROR "missing source file: ${_p}")
      endif()
      message(WARNING "skipping a target: missing source file ${_p}")
      set(_ok FALSE)
    endif()
  endforeach()
  set(${out} ${_ok} PARENT_SCOPE)
endfunction()

# In the fuzz build every project library carries coverage instrumentation too, so libFuzzer sees
# the parsers it drives and not only the harness; the harness alone links the fuzzer runtime.
if(QUORVELIN_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# quorvelin_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   Target quorvelin_<name> with include/ public; DEPS are linked publicly.
function(quorvelin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _quorvelin_sources_present(_ok ${A_SOURCES})
  if(NOT _ok)
    return()
  endif()
  if(A_SOURCES)
    add_library(quorvelin_${name} STATIC ${A_SOURCES})
    target_include_directories(quorvelin_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(quorvelin_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(quorvelin_${name} INTERFACE)
    target_include_directories(quorvelin_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(quorvelin_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# quorvelin_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   A GoogleTest program registered with CTest. Labels: "unit" is added unless "integration" is given;
#   tests labelled "noasan" are skipped by the sanitizer run.
function(quorvelin_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _quorvelin_sources_present(_ok ${A_SOURCES})
  if(NOT _ok OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # CTest's label list does not survive test discovery, so the labels are joined into one word
  # ("unit-tsan", "integration-noasan"); `ctest -L` matches by regular expression, so -L unit,
  # -L tsan and -LE noasan still select by each part.
  set(_labels ${A_LABELS})
  if("tsan" IN_LIST _labels)
    set_property(GLOBAL APPEND PROPERTY QUORVELIN_TSAN_TESTS ${name})
  endif()
  if(NOT "integration" IN_LIST _labels)
    list(PREPEND _labels unit)
  endif()
  list(JOIN _labels "-" _labels)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT ${A_TIMEOUT}
    TEST_PREFIX "${name}.")
endfunction()

# quorvelin_fuzz(name [COROUTINES] SOURCES ... [DEPS ...] CORPUS dir)
#   With clang + QUORVELIN_LIBFUZZER a libFuzzer program; otherwise a replay test that feeds every
#   file of the seed corpus to LLVMFuzzerTestOneInput.
function(quorvelin_fuzz name)
  cmake_parse_arguments(A "COROUTINES" "CORPUS" "SOURCES;DEPS" ${ARGN})
  _quorvelin_sources_present(_ok ${A_SOURCES})
  if(NOT _ok)
    return()
  endif()
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  if(QUORVELIN_LIBFUZZER)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    if(A_COROUTINES)
      target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/coroutine_asan_options.cpp)
    endif()
    add_dependencies(fuzz_all fuzz_${name})
  else()
    target_link_libraries(fuzz_${name} PRIVATE quorvelin_fuzz_replay)
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${A_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  endif()
endfunction()

# quorvelin_bench(name SOURCES ... [DEPS ...]) — a Google Benchmark program (make bench runs them all).
function(quorvelin_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  _quorvelin_sources_present(_ok ${A_SOURCES})
  if(NOT _ok)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY QUORVELIN_BENCHES bench_${name})
endfunction()

# Code whose doubles are specified to the bit must not be contracted into fused multiply-adds.
function(quorvelin_exact_fp target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()
