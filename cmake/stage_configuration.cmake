# Stages the configuration into a run tree only when the run tree has none:
# the run tree's cfg/config.ini is the file the program reads and the user
# edits, so a rebuild never overwrites it. Run as a script (cmake -P) with
# SOURCE (the file of the sources) and DESTINATION (the run tree's file of
# the same name).
if(EXISTS "${DESTINATION}" OR IS_SYMLINK "${DESTINATION}")
  return()
endif()
get_filename_component(folder "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(COPY "${SOURCE}" DESTINATION "${folder}")
