# Turns one scdoc source into a manual page: cmake -DSCDOC=… -DINPUT=… -DOUTPUT=… -P scdoc.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc could not read ${INPUT}")
endif()
