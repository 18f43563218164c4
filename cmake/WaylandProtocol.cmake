# zelvane_wayland_protocol(target client|server xml): runs wayland-scanner on a protocol
# description at build time and adds the generated header to the target; the client side
# also gets the interface code (one copy per program: a server side links with it).
function(zelvane_wayland_protocol target side xml)
  get_filename_component(name ${xml} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/protocols)
  set(header ${dir}/${name}-${side}-protocol.h)
  set(outputs ${header})
  set(commands COMMAND ${WAYLAND_SCANNER} ${side}-header ${xml} ${header})
  if(side STREQUAL "client")
    set(code ${dir}/${name}-protocol.c)
    list(APPEND outputs ${code})
    list(APPEND commands COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    ${commands}
    DEPENDS ${xml}
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
