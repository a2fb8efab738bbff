# Runs the small outside project that the install_consumers step built
# against an install of the package in a fresh prefix.
foreach(variable CONSUMERS_DIR STAMP LIBRARY SOURCES COMMAND)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "InstallConsumerTest.cmake needs -D${variable}=...")
    endif()
endforeach()

if(NOT EXISTS ${STAMP})
    message(FATAL_ERROR "the consumer has not been built against an installed package; run first:\n  ${COMMAND}")
endif()
file(GLOB_RECURSE inputs ${SOURCES}/*)
foreach(input ${LIBRARY} ${inputs})
    if(${input} IS_NEWER_THAN ${STAMP})
        message(FATAL_ERROR "the consumer was built before ${input} last changed; run first:\n  ${COMMAND}")
    endif()
endforeach()

set(prefix ${CONSUMERS_DIR}/prefix)
set(ENV{LD_LIBRARY_PATH} "${prefix}/lib:${prefix}/lib64:$ENV{LD_LIBRARY_PATH}")
execute_process(COMMAND ${CONSUMERS_DIR}/consumer/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
    message(FATAL_ERROR "consumer failed (${rc}): ${out}${err}")
endif()
