# The repository revision is read at build time, on every build, so a commit
# made after configuring shows: seven lower-case hex digits from git, or
# zeros where there is no git checkout. Included by the build, this file
# defines the target that runs it again as a script; as a script (cmake -P)
# it writes the header, which is touched only when the revision changed.
if(CMAKE_SCRIPT_MODE_FILE)
  set(BELVANTOR_REVISION "0000000")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${_rev}" 0 7 BELVANTOR_REVISION)
    endif()
  endif()
  configure_file(${SOURCE_DIR}/cmake/build_info.hpp.in ${OUTPUT} @ONLY)
  return()
endif()

find_package(Git QUIET)
set(BELVANTOR_BUILD_INFO ${CMAKE_BINARY_DIR}/generated/build_info.hpp)
set(_revision_command ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${BELVANTOR_BUILD_INFO}
  -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -P ${CMAKE_SOURCE_DIR}/cmake/revision.cmake)
# Written once now, so the header exists before the first build.
execute_process(COMMAND ${_revision_command})
add_custom_target(belvantor_revision COMMAND ${_revision_command} BYPRODUCTS ${BELVANTOR_BUILD_INFO}
  COMMENT "Reading the repository revision" VERBATIM)
