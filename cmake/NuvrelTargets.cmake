# Shared compile options and helpers for our own targets.

function(nuvrel_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(NUVREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
endfunction()

if(NUVREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# nuvrel_add_library(name [STATIC|SHARED] SOURCES ... LIBS ...)
function(nuvrel_add_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  nuvrel_target_options(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# nuvrel_add_test(name SOURCES ... LIBS ... [LABELS unit|screen|integration] [ENV k=v ...])
# One executable per library; each GoogleTest case becomes its own ctest entry so the
# suite runs in parallel.
function(nuvrel_add_test name)
  if(NOT NUVREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  nuvrel_target_options(${name})
  target_link_libraries(${name} PRIVATE nuvrel_testing_main ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NUVREL_SANITIZE)
    target_link_libraries(${name} PRIVATE nuvrel_sanitizer_defaults)
  endif()
  # gtest_discover_tests splits list-valued properties, so a test gets at most one extra
  # variable here; the test main sets the common ones (platform, corpora, source dir).
  set(extra_props "")
  if(ARG_ENV)
    list(LENGTH ARG_ENV env_count)
    if(env_count GREATER 1)
      message(FATAL_ERROR "nuvrel_add_test(${name}): ENV takes one variable")
    endif()
    set(extra_props ENVIRONMENT "${ARG_ENV}")
  endif()
  # Disabled cases run only where a wrapper or a parent test asks for them.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*DISABLED_*"
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${extra_props})
endfunction()

# nuvrel_add_benchmark(name SOURCES ... LIBS ...): built only with NUVREL_BUILD_BENCHMARKS.
function(nuvrel_add_benchmark name)
  if(NOT NUVREL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  nuvrel_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
