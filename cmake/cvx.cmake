# Helpers shared by every folder's CMakeLists.txt.

# cvx_library(<target> [ROOMS <folders>...] [EXCLUDE <files>...] [DEPS <libs>...])
# A static library of every .cpp in the calling folder (or in its ROOMS, the
# sub-folders a large folder is split into) but the excluded ones (which a
# cvx_part_library builds); the folder's parent chain is on the include path,
# so units include each other as "Unit.h" and across folders as
# "engine/foundation/Unit.h".
function(cvx_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;ROOMS" ${ARGN})
  if(ARG_ROOMS)
    set(globs ${ARG_ROOMS})
    list(TRANSFORM globs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(TRANSFORM globs APPEND /*.cpp)
  else()
    set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    # A folder that has only headers so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# cvx_part_library(<target> SOURCES <files>... [DEPS <libs>...])
# Units of a folder built as a library of their own, because they sit in a
# different place of the layer order than the rest of their folder (the
# documented exceptions of the layering; scripts/check-layers lists them).
function(cvx_part_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# cvx_tests(<target> [DEPS <libs>...])
# One GoogleTest program of every .cpp in the calling folder's tests/,
# linked with the shared test support (testing/). Tests find their
# fixtures through CVX_TEST_DATA (the folder's tests/data).
function(cvx_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} cvx_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    CVX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    CVX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
