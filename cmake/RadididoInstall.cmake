# How a program of the project is installed: into bin/, finding the module and
# the layer through a RUNPATH relative to itself, so that a prefix copied
# elsewhere still runs. Host programs in other folders call it too.
function(radidido_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${RADIDIDO_LIBDIR_FROM_BINDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# The module and the layer: private to the programs, beside each other.
function(radidido_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${RADIDIDO_INSTALL_LIBDIR})
endfunction()
