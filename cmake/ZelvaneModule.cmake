# zelvane_module(target output-name sources... LINKS libraries...): a module that the
# executable opens at run time: beside it in the build tree, in <prefix>/lib/zelvane
# installed, with only its entry points visible.
function(zelvane_module target output)
  cmake_parse_arguments(MODULE "" "" "LINKS" ${ARGN})
  add_library(${target} MODULE ${MODULE_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${MODULE_LINKS})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME ${output}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden)
  install(TARGETS ${target} LIBRARY DESTINATION lib/zelvane)
endfunction()
