# sipcall_service_dir(VARIABLE PREFIX OVERRIDE OWN_PREFIX OWN ELSEWHERE):
# where one of the folders the system bus or systemd read is, for an
# install to PREFIX. OVERRIDE, when set, is the packager's choice; for the
# prefix that the bus's or systemd's pkg-config file was made for
# (OWN_PREFIX, /usr), it is OWN, their own folder; for any other prefix it is
# ELSEWHERE, below PREFIX when relative. Used when configuring and again when
# installing, where `cmake --install --prefix` may name another prefix.
function(sipcall_service_dir variable prefix override own_prefix own elsewhere)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  if(NOT override STREQUAL "")
    set(dir "${override}")
  elseif(prefix STREQUAL own_prefix)
    set(dir "${own}")
  elseif(IS_ABSOLUTE "${elsewhere}")
    set(dir "${elsewhere}")
  else()
    set(dir "${prefix}/${elsewhere}")
  endif()
  set(${variable} "${dir}" PARENT_SCOPE)
endfunction()
