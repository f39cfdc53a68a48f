# Stages the configuration into an empty run tree (it is copied), edits it,
# stages again (the edit stays), as the build does on every build.
file(REMOVE_RECURSE "${WORK}")
set(target "${WORK}/run/cfg/config.ini")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DDESTINATION=${target} -P ${STAGER}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${target}")
  message(FATAL_ERROR "an empty run tree got no configuration")
endif()
file(READ "${SOURCE}" original)
file(READ "${target}" staged)
if(NOT staged STREQUAL original)
  message(FATAL_ERROR "the staged configuration differs from the sources'")
endif()

file(APPEND "${target}" "; edited by the user\n")
file(READ "${target}" edited)
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DDESTINATION=${target} -P ${STAGER}
  RESULT_VARIABLE rc)
file(READ "${target}" after)
if(NOT rc EQUAL 0 OR NOT after STREQUAL edited)
  message(FATAL_ERROR "staging again overwrote the user's configuration")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the edited configuration was kept")
