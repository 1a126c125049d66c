# GoogleTest built from the sources Debian's googletest package installs, with
# the project's own flags (so 32-bit and sanitized like the code under test).
set(MIVRA_GTEST_SOURCE /usr/src/googletest)
if(NOT EXISTS ${MIVRA_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found at ${MIVRA_GTEST_SOURCE}: install Debian's googletest package")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${MIVRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
