# Configures the project twice without the page's build: a build for users must stop with a
# message that says what is missing; a development build goes on with the placeholder page.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P page_required_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/no_page")

function(configure build_type result output)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${build_type}" -G "${GENERATOR}"
      -DCMAKE_BUILD_TYPE=${build_type} "-DONDREL_PAGE_DIST=${WORK_DIR}/no_page"
      -DONDREL_BUILD_TESTS=OFF -DONDREL_BUILD_BENCH=OFF
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} "${code}" PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(build_type RelWithDebInfo Release)
  configure(${build_type} code text)
  if(code EQUAL 0)
    message(FATAL_ERROR "A ${build_type} build without the page's build was configured:\n${text}")
  endif()
  string(FIND "${text}" "The page's build is missing" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "A ${build_type} build failed without saying the page is missing:\n${text}")
  endif()
endforeach()

configure(Debug code text)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "A development build without the page's build failed:\n${text}")
endif()
string(FIND "${text}" "embedding the placeholder page" at)
if(at EQUAL -1)
  message(FATAL_ERROR "A development build did not say it embeds the placeholder:\n${text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
