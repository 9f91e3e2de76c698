# ctest driver: compiles one case of a snippet and checks the outcome.
#   -DCXX=compiler -DSOURCE=file -DCASE=n -DINCLUDES=a;b -DEXPECT=substring|OK
set(args -std=c++20 -fsyntax-only -DCASE=${CASE})
foreach(dir ${INCLUDES})
  list(APPEND args -I${dir})
endforeach()
execute_process(COMMAND ${CXX} ${args} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(EXPECT STREQUAL "OK")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE} should compile but failed:\n${err}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled; it must be rejected (${EXPECT})")
elseif(NOT err MATCHES "${EXPECT}")
  message(FATAL_ERROR "case ${CASE} failed without mentioning '${EXPECT}':\n${err}")
endif()
