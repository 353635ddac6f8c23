# Makes the key pair of the test client that carries an update key (in the
# build tree, never in the repository) and the source that builds the public
# key in.
#   cmake -DMINISIGN=... -DDIR=... -P make_update_key.cmake
file(MAKE_DIRECTORY ${DIR})
if(NOT EXISTS ${DIR}/test.key OR NOT EXISTS ${DIR}/test.pub)
  execute_process(COMMAND ${MINISIGN} -G -f -W -p ${DIR}/test.pub -s ${DIR}/test.key
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test key pair")
  endif()
endif()
execute_process(COMMAND base64 -w0 ${DIR}/test.pub OUTPUT_VARIABLE encoded RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
file(WRITE ${DIR}/keyed_update_key.cpp.new
"// Generated for the tests; the key pair lives beside this file.
#include \"config/build_settings.h\"
std::string_view quarnel::build::updater_pubkey() { return \"${encoded}\"; }
")
file(COPY_FILE ${DIR}/keyed_update_key.cpp.new ${DIR}/keyed_update_key.cpp ONLY_IF_DIFFERENT)
