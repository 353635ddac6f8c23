# Makes the key pair of the test clients that carry an update key (in the
# build tree, never in the repository) and the source that builds the public
# key and the client's version in (also into its section .quarnel_version).
#   cmake -DMINISIGN=... -DDIR=... -DVERSION=... -DOUT=... -P make_update_key.cmake
file(MAKE_DIRECTORY ${DIR})
file(LOCK ${DIR}/key.lock)
if(NOT EXISTS ${DIR}/test.key OR NOT EXISTS ${DIR}/test.pub)
  execute_process(COMMAND ${MINISIGN} -G -f -W -p ${DIR}/test.pub -s ${DIR}/test.key
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test key pair")
  endif()
endif()
file(LOCK ${DIR}/key.lock RELEASE)
execute_process(COMMAND base64 -w0 ${DIR}/test.pub OUTPUT_VARIABLE encoded RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
file(WRITE ${OUT}.new
"// Generated for the tests; the key pair lives beside this file. The version
// is kept in the program's section as the build's own identity keeps it.
#include \"config/build_settings.h\"
namespace {
[[gnu::used, gnu::section(\".quarnel_version\")]] const char kVersion[] = \"${VERSION}\";
}
std::string_view quarnel::build::package_version() { return kVersion; }
std::string_view quarnel::build::updater_pubkey() { return \"${encoded}\"; }
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
