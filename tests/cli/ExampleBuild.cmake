# Builds outside projects the way their users build them: the package
# installed from BUILD_DIR into a fresh WORK_DIR/prefix, then each project of
# PROJECTS ("name=source dir" entries) configured and built against it in
# WORK_DIR/<name>. STAMP is written last, only when every step succeeded.
#   cmake -DSOURCE_DIR=.. -DBUILD_DIR=.. -DWORK_DIR=.. -DGENERATOR=.. -DSTAMP=..
#         -DPROJECTS="a=dir;b=dir" [-DLAUNCHER=ccache] -P ExampleBuild.cmake
foreach(variable SOURCE_DIR BUILD_DIR WORK_DIR GENERATOR STAMP PROJECTS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "ExampleBuild.cmake needs -D${variable}=...")
    endif()
endforeach()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

file(REMOVE ${STAMP})
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(configure_extra)
if(LAUNCHER)
    list(APPEND configure_extra -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
foreach(project IN LISTS PROJECTS)
    string(REPLACE "=" ";" parts ${project})
    list(GET parts 0 name)
    list(GET parts 1 source)
    message(STATUS "building ${name} against ${prefix}")
    run("configuring ${name}" ${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR}/${name} -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} ${configure_extra})
    run("building ${name}" ${CMAKE_COMMAND} --build ${WORK_DIR}/${name} --config Release)
endforeach()

file(TOUCH ${STAMP})
