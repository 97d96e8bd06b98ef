# sipcall_origin_rpath(TARGET INSTALL_DIR): gives TARGET a runtime search
# path relative to its own location ($ORIGIN) that finds the project's
# libraries both in the build tree and where INSTALL_DIR (relative to the
# prefix) puts it, and links it with that path from the start.
#
# CMake otherwise links with the build-tree path and rewrites it on
# install, and to leave room for that rewrite it ends the path with a
# separator: an empty entry, which makes the dynamic linker search the
# working directory.
function(sipcall_origin_rpath target install_dir)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(build_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  else()
    set(build_dir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  endif()
  file(RELATIVE_PATH to_build_libs ${build_dir} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  file(RELATIVE_PATH to_installed_libs ${CMAKE_INSTALL_PREFIX}/${install_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(entries "")
  foreach(relative IN ITEMS "${to_installed_libs}" "${to_build_libs}")
    string(REGEX REPLACE "/$" "" relative "${relative}")
    if(relative STREQUAL "")
      list(APPEND entries "$ORIGIN")
    else()
      list(APPEND entries "$ORIGIN/${relative}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES entries)
  list(JOIN entries ":" rpath)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${rpath}")
endfunction()
