# Runtime search paths that name the stand-ins' folder relative to a
# binary's own location ($ORIGIN). The build tree puts the stand-ins at the
# same place relative to its bin/ as the install does, and the binaries are
# linked with their final path from the start.
#
# CMake otherwise links with a build-tree path and rewrites it on install,
# and to leave room for that rewrite it ends the path with a separator: an
# empty entry, which makes the dynamic linker search the working directory.

# sipcall_standins_rpath(TARGET INSTALL_DIR): the executable TARGET,
# installed in INSTALL_DIR (relative to the prefix), finds the stand-ins in
# the build tree and installed alike.
function(sipcall_standins_rpath target install_dir)
  file(RELATIVE_PATH installed ${CMAKE_INSTALL_PREFIX}/${install_dir} ${CMAKE_INSTALL_PREFIX}/${SIPCALL_STANDINS_DIR})
  file(RELATIVE_PATH built ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${CMAKE_BINARY_DIR}/${SIPCALL_STANDINS_DIR})
  if(NOT installed STREQUAL built)
    message(FATAL_ERROR "${target}: the stand-ins are ${built} from the build's bin/ but ${installed} from ${install_dir}")
  endif()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/${installed}")
endfunction()

# sipcall_build_tree_rpath(TARGET): the library TARGET finds the stand-ins
# in the build tree; its install rule must remove the path
# (file(RPATH_REMOVE)), since CMake no longer does.
function(sipcall_build_tree_rpath target)
  file(RELATIVE_PATH built ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${CMAKE_BINARY_DIR}/${SIPCALL_STANDINS_DIR})
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/${built}")
endfunction()
