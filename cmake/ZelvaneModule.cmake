# zelvane_module(target output-name sources... LINKS libraries...): a module that the
# executable opens at run time: beside it in the build tree, in the architecture's library
# folder installed (<libdir>/zelvane), with only its entry points visible.
set(ZELVANE_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/zelvane)
set(ZELVANE_MODULE_FULL_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/zelvane)
function(zelvane_module target output)
  cmake_parse_arguments(MODULE "" "" "LINKS" ${ARGN})
  add_library(${target} MODULE ${MODULE_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${MODULE_LINKS})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME ${output}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden)
  install(TARGETS ${target} LIBRARY DESTINATION ${ZELVANE_MODULE_DIR})
endfunction()
