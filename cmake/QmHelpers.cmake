# Project helpers: module libraries, unit tests, and embedding files into the binary.

if(NOT TARGET qm_tsan_tests)
  add_custom_target(qm_tsan_tests)
endif()

# qm_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#              [TSAN])
# TSAN: the suite also runs in the ThreadSanitizer build (`make test` builds qm_tsan_tests there
# and runs the tests labelled "tsan").
# Builds a GoogleTest executable and registers each test case with CTest. Discovery runs when the
# tests run (not at build time), so sanitizer builds and parallel builds stay fast.
function(qm_add_gtest name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # One label made of every tag ("unit-tsan-no-asan"): gtest_discover_tests cannot carry a list
  # of labels, and `ctest -L` / `-LE` match labels as regular expressions.
  set(_labels unit ${T_LABELS})
  if(T_TSAN)
    list(APPEND _labels tsan)
    add_dependencies(qm_tsan_tests ${name})
  endif()
  list(JOIN _labels "-" _labels)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${_labels}"
               ENVIRONMENT "QM_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endfunction()

# qm_embed_files(<target> SYMBOL <c-identifier> (DIR <dir> | FILES <files...>)
#                [MANIFEST <json>] [PREFIX <path-prefix>] [DEPENDS <deps...>])
# Generates, at build time, an object library <target> exposing `qm::embedded::<SYMBOL>()`
# (see base/embedded.h). With MANIFEST, every file's size and SHA-256 must match the manifest.
function(qm_embed_files target)
  cmake_parse_arguments(E "" "SYMBOL;DIR;MANIFEST;PREFIX" "FILES;DEPENDS" ${ARGN})
  set(_out_s ${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}_embed.S)
  set(_out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}_embed.cpp)
  string(REPLACE ";" "|" _files "${E_FILES}")
  add_custom_command(
    OUTPUT ${_out_s} ${_out_cpp}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${E_SYMBOL} "-DDIR=${E_DIR}" "-DFILES=${_files}"
            "-DMANIFEST=${E_MANIFEST}" "-DPREFIX=${E_PREFIX}" -DOUT_S=${_out_s} -DOUT_CPP=${_out_cpp}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed.cmake ${E_FILES} ${E_MANIFEST} ${E_DEPENDS}
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
  add_library(${target} STATIC ${_out_s} ${_out_cpp})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC qm_base)
endfunction()

# qm_module(<name> [LIBS <targets...>] [TEST_LIBS <targets...>] [TSAN] [TEST_TIMEOUT <s>])
# A subsystem folder as the static library qm_<name>: every .cpp in the folder (and in linux/)
# except *_test.cpp and *_main.cpp. Every *_test.cpp becomes part of the test executable
# <name>_test.
function(qm_module name)
  cmake_parse_arguments(M "TSAN" "TEST_TIMEOUT" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*_test.cpp)
  file(GLOB _mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_main.cpp)
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_mains)
    list(REMOVE_ITEM _srcs ${_mains})
  endif()
  if(NOT _srcs)
    # Nothing built here yet: a header-only module.
    add_library(qm_${name} INTERFACE)
    target_link_libraries(qm_${name} INTERFACE qm_base ${M_LIBS})
    return()
  endif()
  add_library(qm_${name} STATIC ${_srcs})
  target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC qm_base ${M_LIBS})
  if(_tests)
    set(_tsan)
    if(M_TSAN)
      set(_tsan TSAN)
    endif()
    set(_timeout)
    if(M_TEST_TIMEOUT)
      set(_timeout TIMEOUT ${M_TEST_TIMEOUT})
    endif()
    qm_add_gtest(${name}_test SOURCES ${_tests} LIBS qm_${name} ${M_TEST_LIBS} ${_tsan} ${_timeout})
  endif()
endfunction()
