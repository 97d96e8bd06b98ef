# Turns one scdoc source into a manual page:
#   cmake -DSCDOC=… -DINPUT=… -DOUTPUT=… -DPROJECT_VERSION=… -DVEVO_SIP_CONFIG=… -P scdoc.cmake
# The source names those two values as @PROJECT_VERSION@ and @VEVO_SIP_CONFIG@,
# so that a page says the version it documents and the path the build chose.
# Make, unlike Ninja, does not create an output's folder.
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
set(configured "${OUTPUT}.scd")
configure_file("${INPUT}" "${configured}" @ONLY)
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${configured}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
file(REMOVE "${configured}")
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  # A number is scdoc's own exit status; anything else is why it could not
  # be run with that input and output at all.
  string(STRIP "${errors}" errors)
  if(status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "scdoc found an error in ${INPUT}: ${errors}")
  endif()
  message(FATAL_ERROR "could not run ${SCDOC} <${INPUT} >${OUTPUT}: ${status}")
endif()
