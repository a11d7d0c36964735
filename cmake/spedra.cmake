# Helpers shared by every folder's CMakeLists.txt.
#
#   spedra_library(NAME [DEPS lib...] [SYSTEM_DEPS target...])
#     A static library spedra_<NAME> from the folder's *.cpp files, without
#     the *_test.cpp ones. A folder with no sources gives an INTERFACE
#     library. DEPS are other spedra libraries by short name.
#
#   spedra_test(NAME [DEPS lib...] [SYSTEM_DEPS target...] [LABELS ...])
#     An executable <NAME>_test from the folder's *_test.cpp files, linked
#     with spedra_<NAME>, GoogleTest and GoogleMock, registered with ctest.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tl-expected REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
include(GoogleTest)

set(SPEDRA_ROOT ${CMAKE_SOURCE_DIR})

function(spedra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  set(target spedra_${name})
  set(deps)
  foreach(d IN LISTS ARG_DEPS)
    list(APPEND deps spedra_${d})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${SPEDRA_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_SYSTEM_DEPS}
                          fmt::fmt tl::expected Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${SPEDRA_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${deps} ${ARG_SYSTEM_DEPS}
                          fmt::fmt tl::expected Threads::Threads)
  endif()
endfunction()

function(spedra_test name)
  if(NOT SPEDRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${name}_test)
  set(deps)
  foreach(d IN LISTS ARG_DEPS)
    list(APPEND deps spedra_${d})
  endforeach()
  add_executable(${target} ${sources})
  if(TARGET spedra_${name})
    list(APPEND deps spedra_${name})
  endif()
  target_link_libraries(${target} PRIVATE ${deps} ${ARG_SYSTEM_DEPS}
                        GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
      SPEDRA_SOURCE_DIR="${SPEDRA_ROOT}"
      SPEDRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      SPEDRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
