# Build helpers shared by every folder of the tree.
#
#   vesk_module(<dotted.name> SOURCES ... [LOADS <dotted.name>...] [LIBS <targets>...] [NO_INSTALL])
#       one shared library per module, named by its dotted path, in ${VESK_LIB_DIR}
#   vesk_platform(<name> SOURCES ... [LIBS ...])
#       a general facility of platform/ (shared library vesk_<name>)
#   vesk_program(<name> SOURCES ... [LIBS ...] [INSTALL_DIR <folder>])
#       a program in ${VESK_BIN_DIR}, installed under bin/ (or <folder>, a
#       sibling of lib/ such as service/)
#   vesk_add_tree(<folder>)
#       adds every CMakeLists.txt below <folder>, so new modules need no edit elsewhere

include(GNUInstallDirs)

set(VESK_LIB_DIR "${CMAKE_BINARY_DIR}/lib")
set(VESK_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
file(MAKE_DIRECTORY "${VESK_LIB_DIR}" "${VESK_BIN_DIR}")

set(VESK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# A new warning fails the build. The sanitizer builds keep warnings as
# warnings: their instrumentation makes GCC's flow analysis report uses that
# cannot happen (maybe-uninitialized, stringop-overflow).
if(NOT VESK_SANITIZE)
  list(APPEND VESK_WARNINGS -Werror)
endif()

set(VESK_SANITIZE_FLAGS "")
if(VESK_SANITIZE STREQUAL "thread")
  set(VESK_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${VESK_SANITIZE_FLAGS})
  add_link_options(${VESK_SANITIZE_FLAGS})
elseif(VESK_SANITIZE)
  set(VESK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${VESK_SANITIZE_FLAGS})
  add_link_options(${VESK_SANITIZE_FLAGS})
endif()

# Shared libraries find each other beside themselves; programs look in ../lib.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_SKIP_BUILD_RPATH OFF)
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)

function(_vesk_common target)
  target_compile_options(${target} PRIVATE ${VESK_WARNINGS})
  target_include_directories(${target} PUBLIC
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
endfunction()

function(_vesk_shared target output_name)
  cmake_parse_arguments(ARG "NO_INSTALL" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${output_name}"
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${VESK_LIB_DIR}"
    INSTALL_RPATH "$ORIGIN"
    CXX_VISIBILITY_PRESET default
    POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  _vesk_common(${target})
  if(NOT ARG_NO_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION lib)
  endif()
endfunction()

function(vesk_platform name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(vesk_${name} SHARED ${ARG_SOURCES})
  _vesk_shared(vesk_${name} "libvesk_${name}")
  target_link_libraries(vesk_${name} PUBLIC ${ARG_LIBS})
endfunction()

function(vesk_module dotted)
  cmake_parse_arguments(ARG "NO_INSTALL" "" "SOURCES;LOADS;LIBS" ${ARGN})
  add_library(${dotted} SHARED ${ARG_SOURCES})
  if(ARG_NO_INSTALL)
    _vesk_shared(${dotted} "${dotted}" NO_INSTALL)
  else()
    _vesk_shared(${dotted} "${dotted}")
  endif()
  foreach(dep IN LISTS ARG_LOADS)
    target_link_libraries(${dotted} PUBLIC ${dep})
  endforeach()
  target_link_libraries(${dotted} PUBLIC vesk_core ${ARG_LIBS})
endfunction()

function(vesk_program name)
  cmake_parse_arguments(ARG "" "INSTALL_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_INSTALL_DIR)
    set(ARG_INSTALL_DIR bin)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${VESK_BIN_DIR}"
    INSTALL_RPATH "$ORIGIN/../lib")
  _vesk_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${ARG_INSTALL_DIR})
endfunction()

# Tests: one executable per test file group; SERVERS marks tests that use
# state shared across the sandbox (the Redis/MariaDB servers, the stubs'
# record $VESK_SANDBOX/stubs.log), which ctest then runs one at a time in the
# sandbox's own network; every other test runs in a network namespace of its
# own (tools/netns-exec), so links and rules one test makes never reach
# another; OWN_MAIN
# for a test program that brings its own main().
function(vesk_test name)
  cmake_parse_arguments(ARG "SERVERS;OWN_MAIN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests"
    INSTALL_RPATH "$ORIGIN/../lib")
  _vesk_common(${name})
  target_link_libraries(${name} PRIVATE vesk_test_support GTest::gtest GTest::gmock ${ARG_LIBS})
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(ARG_SERVERS)
    add_test(NAME ${name} COMMAND ${name})
  else()
    add_test(NAME ${name} COMMAND "${PROJECT_SOURCE_DIR}/tools/netns-exec" $<TARGET_FILE:${name}>)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VESK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_SERVERS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK servers)
  endif()
endfunction()

function(vesk_add_tree folder)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt")
  list(SORT lists)
  foreach(file IN LISTS lists)
    get_filename_component(dir "${file}" DIRECTORY)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    string(REPLACE "/" "_" bin "${rel}")
    add_subdirectory("${dir}" "${CMAKE_BINARY_DIR}/tree/${bin}")
  endforeach()
endfunction()
