# Build helpers shared by every library folder (see docs/ARCHITECTURE.md).

set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wrestrict: GCC 12 false positives inside std::string (libstdc++ 12 headers).
  list(APPEND VORN_WARNINGS -Wshadow=local -Wno-restrict)
else()
  list(APPEND VORN_WARNINGS -Wshadow-uncaptured-local)
endif()

set(VORN_SAN_FLAGS "")
if(VORN_SANITIZE)
  set(VORN_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(VORN_TSAN)
  set(VORN_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VORN_SAN_FLAGS OR VORN_FUZZ)
  # Line tables are enough for sanitizer and fuzzer reports; full debug info made the
  # sanitizer build tree several times larger than the disk of a CI machine allows.
  add_compile_options(-g1)
  # lld links these large instrumented programs about five times faster than ld.bfd (a fuzzer:
  # 2.8 s against 13.4 s), and the sanitizer trees link some 120 of them.
  find_program(VORN_LLD ld.lld)
  if(VORN_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Test code (the test programs, test modules and test tools) is compiled at -O1 in optimised
# trees: half the compile time of -O3, and what it tests, the libraries, keeps the trees' own
# level.
set(VORN_TEST_CODE_OPT $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
function(vorn_test_code target)
  target_compile_options(${target} PRIVATE ${VORN_TEST_CODE_OPT})
endfunction()
if(VORN_SANITIZE)
  # The ASan runtime's shared form (VORN_ASAN_RUNTIME), which interpreters preload: GCC's
  # libasan, clang's libclang_rt.asan (which carries the UBSan handlers too).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(asan_runtime_name libclang_rt.asan-x86_64.so)
  else()
    set(asan_runtime_name libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_runtime_name}
                  OUTPUT_VARIABLE VORN_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${VORN_ASAN_RUNTIME}")
    message(FATAL_ERROR "the compiler's shared ASan runtime (${asan_runtime_name}) was not found")
  endif()
endif()
if(VORN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's vptr check misreads types shared with uninstrumented libraries (libfmt,
  # libstdc++'s shared_ptr control blocks); GCC's keeps it.
  list(APPEND VORN_SAN_FLAGS -fno-sanitize=vptr)
  # The runtime's shared form everywhere, as GCC links it: a shared object that links the C++
  # runtime statically (the extension, the test hosts) then takes operator new and delete
  # from the sanitizer like the programs do, not from its own copy of libstdc++. Fuzzers keep
  # the static runtime: libFuzzer's link puts libstdc++ ahead of a shared one.
  get_filename_component(vorn_asan_dir "${VORN_ASAN_RUNTIME}" DIRECTORY)
  add_link_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VORN_FUZZER>>>:-shared-libasan;-Wl,-rpath,${vorn_asan_dir}>")
endif()
# GCC announces its sanitizers with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, which the
# engine's arena poisoning, deep-stack sizing and tests read; clang 14 only answers
# __has_feature. The same macros under clang, so both trees build the same code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(VORN_SANITIZE OR VORN_FUZZ)
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  elseif(VORN_TSAN)
    add_compile_definitions(__SANITIZE_THREAD__=1)
  endif()
endif()
if(VORN_SAN_FLAGS)
  add_compile_options(${VORN_SAN_FLAGS})
  add_link_options(${VORN_SAN_FLAGS})
endif()
if(VORN_FUZZ AND NOT VORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# vorn_fuzz_feedback(<target>): coverage feedback for the fuzzers in the code of <target>. Only
# libraries and the fuzzers get it, so a tree that builds the unit tests too (the ASan/UBSan
# stage's) compiles the tests without it.
# In such a tree the comparison hooks are left out: with the edge counters they double the
# unoptimised frames of the recursive decoders (1.5 -> 2.7 KiB a level), past the stack the
# nesting-limit tests give them.
function(vorn_fuzz_feedback target)
  if(VORN_FUZZ AND VORN_TESTS)
    target_compile_options(${target} PRIVATE -fsanitize-coverage=inline-8bit-counters,indirect-calls,pc-table)
  elseif(VORN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# vorn_unity(<target> <files a batch>): the target's sources compiled in batches, so the engine
# headers they share are parsed once a batch (parsing, not code, is most of a compile); 0
# leaves each file alone. A file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
function(vorn_unity target batch)
  if(batch)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# Headers are included as "<prefix>/<file>.h": the folder's src/ is exposed under its
# prefix through a link in the build tree, so no two libraries can clash on a name.
set(VORN_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${VORN_INCLUDE_ROOT})

# vorn_library(<name> [PREFIX <include prefix>] SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# Defines target vorn_<name> from the folder's src/.
function(vorn_library name)
  cmake_parse_arguments(A "" "PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT A_PREFIX)
    set(A_PREFIX ${name})
  endif()
  set(link ${VORN_INCLUDE_ROOT}/${A_PREFIX})
  get_filename_component(link_parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  # A tree configured before a folder moved holds a link to the old place: point it anew.
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} link_target)
    if(NOT link_target STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/src")
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT EXISTS ${link})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${link} SYMBOLIC)
  endif()
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
  if(A_SOURCES)
    add_library(vorn_${name} STATIC ${A_SOURCES})
    target_include_directories(vorn_${name} PUBLIC ${VORN_INCLUDE_ROOT})
    target_compile_options(vorn_${name} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(vorn_${name} PUBLIC ${A_DEPS})
    vorn_fuzz_feedback(vorn_${name})
    vorn_unity(vorn_${name} "${VORN_UNITY_LIBS}")
  else()
    add_library(vorn_${name} INTERFACE)
    target_include_directories(vorn_${name} INTERFACE ${VORN_INCLUDE_ROOT})
    target_link_libraries(vorn_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vorn_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest program per library (tests/), registered test by test with CTest. Test data
# files live in the folder's tests/data/ (VORN_TESTDATA_DIR): the tree needs nothing beside it.
function(vorn_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VORN_TESTS)
    return()
  endif()
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
  add_executable(${name} ${A_SOURCES})
  vorn_unity(${name} "${VORN_UNITY_TESTS}")
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  vorn_test_code(${name})
  target_compile_definitions(${name} PRIVATE
      VORN_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # A hung test fails after 10 minutes instead of holding the whole run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 600)
  # Further labels go on the folder, whose labels CTest gives to each of its tests: a list
  # passed through the discovery's PROPERTIES reaches set_tests_properties split up, each
  # further label becoming a property name of its own.
  if(A_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${A_LABELS})
  endif()
  # Folders whose code starts threads, takes locks or forks label their tests "tsan"
  # (set_property(DIRECTORY APPEND PROPERTY LABELS tsan) before vorn_test, or LABELS tsan
  # here); the target tsan_tests builds just those programs for the ThreadSanitizer stage.
  get_property(dir_labels DIRECTORY PROPERTY LABELS)
  if("tsan" IN_LIST dir_labels)
    set_property(GLOBAL APPEND PROPERTY VORN_TSAN_TESTS ${name})
  endif()
endfunction()

# vorn_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program under bench/<library>/.
function(vorn_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VORN_BENCH)
    return()
  endif()
  # Sources are named relative to the bench/<library>/ file that declares the program.
  set(sources "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
    list(APPEND sources ${src})
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# vorn_fuzzer(<name> SOURCES ... DEPS ... [SECONDS n] [ARGS ...]): a libFuzzer target, built
# only with -DVORN_FUZZ=ON under clang, run by CTest for a bounded time (label "fuzz") with
# the extra libFuzzer options ARGS. Each runs 6 s by default: some 60 runs keep the stage near
# three minutes on two cores.
function(vorn_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS;ARGS" ${ARGN})
  if(NOT VORN_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 6)
  endif()
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  vorn_fuzz_feedback(${name})
  set_target_properties(${name} PROPERTIES VORN_FUZZER ON)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # The target "fuzzers" builds just these programs and what they link.
  set_property(GLOBAL APPEND PROPERTY VORN_FUZZERS ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_seeds)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_seeds)
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10 ${A_ARGS} ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
