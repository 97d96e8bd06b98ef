# Includes that name their folder ("core/backend.h", "testing/bus.h"), so
# that a reader sees the direction of every arrow, through an include root
# of the target's own in the build tree: a folder that holds a link named
# for each source folder the target's users may include from, and nothing
# else. A user reaches only the folders of what it links, as common/'s root
# does for "common/glib_ptr.h" and src/'s for "instance/probe.h".

# sipcall_include_folder(TARGET FOLDER): TARGET and its users include
# FOLDER's headers as "NAME/header.h", NAME being FOLDER's own name.
function(sipcall_include_folder target folder)
  get_filename_component(name ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
