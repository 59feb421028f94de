# The load tests: 200 submissions at the same moment through lighttpd to aiosmtpd; every page,
# message and data file record checked. e2e.load sends them from one address with the
# example's limit taken out; e2e.load_limit from 20 addresses under the example's limit.
# Meant to be include()d from tests/e2e/CMakeLists.txt.
if(NOT DEFINED POSTLARK_E2E_PYTHON)
  set(POSTLARK_E2E_PYTHON /usr/bin/python3)
endif()
add_test(NAME e2e.load
  COMMAND ${POSTLARK_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/load_test.py
          --program $<TARGET_FILE:postlark>
          --source-dir ${CMAKE_SOURCE_DIR}
          --artifacts ${CMAKE_CURRENT_BINARY_DIR}/artifacts
          load)
add_test(NAME e2e.load_limit
  COMMAND ${POSTLARK_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/load_test.py
          --program $<TARGET_FILE:postlark>
          --source-dir ${CMAKE_SOURCE_DIR}
          --artifacts ${CMAKE_CURRENT_BINARY_DIR}/artifacts
          limit)
set_tests_properties(e2e.load e2e.load_limit PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  LABELS e2e)
