# Runs inside `cmake --install`: writes vevo-sip's bus policy, activation
# file, systemd units (the service and its packet filter) and sysusers.d entry for the prefix being installed to
# (CMAKE_INSTALL_PREFIX as it is now, --prefix included) and installs them
# where the bus and systemd read them for that prefix. SIPCALL_SERVICE_USER
# and SIPCALL_CALLER_GROUP, when given on the install command line, replace
# the configured ones.
include("${SIPCALL_TEMPLATE_DIR}/service_dirs.cmake")
foreach(setting SERVICE_USER CALLER_GROUP)
  if(NOT DEFINED SIPCALL_${setting})
    set(SIPCALL_${setting} "${SIPCALL_CONFIGURED_${setting}}")
  endif()
endforeach()

if(IS_ABSOLUTE "${SIPCALL_LIBEXECDIR}")
  set(VEVO_SIP_EXEC "${SIPCALL_LIBEXECDIR}/vevo-sip")
else()
  set(VEVO_SIP_EXEC "${CMAKE_INSTALL_PREFIX}/${SIPCALL_LIBEXECDIR}/vevo-sip")
endif()

# The folder of the installed vevo-sip, where the units let code run
# beside the system's folders; under /usr they already do.
get_filename_component(vevo_sip_dir "${VEVO_SIP_EXEC}" DIRECTORY)
if(vevo_sip_dir MATCHES "^/usr(/|$)")
  set(SIPCALL_OWN_EXEC_PATHS "")
else()
  set(SIPCALL_OWN_EXEC_PATHS "ExecPaths=${vevo_sip_dir}")
endif()

# A folder of this run's own: two installs from one build tree at once (with
# different users) must not read each other's files.
string(RANDOM LENGTH 12 run)
set(work "${SIPCALL_WORK_DIR}/${run}")
foreach(file IN ITEMS
    "com.velk.SIPCall.conf.in;com.velk.SIPCall.conf;SIPCALL_DBUS_POLICY_DIR"
    "com.velk.SIPCall.service.in;com.velk.SIPCall.service;SIPCALL_DBUS_SERVICES_DIR"
    "vevo-sip.service.in;vevo-sip.service;SIPCALL_SYSTEMD_UNIT_DIR"
    "vevo-sip-filter.service.in;vevo-sip-filter.service;SIPCALL_SYSTEMD_UNIT_DIR"
    "vevo-sip.sysusers.in;vevo-sip.conf;SIPCALL_SYSUSERS_DIR")
  list(GET file 0 template)
  list(GET file 1 name)
  list(GET file 2 dir)
  sipcall_service_dir(destination "${CMAKE_INSTALL_PREFIX}" "${${dir}}" ${${dir}_RULE})
  configure_file("${SIPCALL_TEMPLATE_DIR}/${template}" "${work}/${name}" @ONLY)
  file(INSTALL "${work}/${name}" DESTINATION "${destination}")
endforeach()
file(REMOVE_RECURSE "${work}")
