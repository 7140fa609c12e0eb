# Builds the Debian package from an already built tree and leaves exactly one .deb of this name
# in OUT_DIR: cmake -DBUILD_DIR=<tree> -DOUT_DIR=<dir> -DNAME=<package> -DPREFIX=<prefix> -P make_deb.cmake
if(NOT PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the package installs into /usr; this tree is configured for ${PREFIX} "
                      "(use the release preset, or -DCMAKE_INSTALL_PREFIX=/usr)")
endif()
file(REMOVE_RECURSE ${BUILD_DIR}/cpack)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc})")
endif()
file(GLOB debs ${BUILD_DIR}/cpack/${NAME}_*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one ${NAME}_*.deb from cpack, found: ${debs}")
endif()
file(GLOB old ${OUT_DIR}/${NAME}_*.deb)
if(old)
  file(REMOVE ${old})
endif()
file(COPY ${debs} DESTINATION ${OUT_DIR})
get_filename_component(name ${debs} NAME)
message(STATUS "Debian package: ${OUT_DIR}/${name}")
