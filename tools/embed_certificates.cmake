# Turns a folder of PEM root certificates (*.crt, in name order) into a C++ source file, so that
# the trust anchors are part of the program and no certificate store is read at run time.
# Usage: cmake -DINPUT=folder -DOUTPUT=file.cpp -P embed_certificates.cmake
if(NOT IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "${INPUT} is not a folder of root certificates")
endif()
file(GLOB files LIST_DIRECTORIES false "${INPUT}/*.crt")
list(SORT files)
set(bundle "")
foreach(file IN LISTS files)
  file(READ "${file}" pem)
  string(APPEND bundle "${pem}\n")
endforeach()
# Base64 has no '-', so a certificate is a BEGIN line, anything without '-', and an END line.
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" certificates
  "${bundle}")
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${INPUT}")
endif()
# One literal per certificate keeps every literal far below the length compilers must support.
set(body "")
foreach(certificate IN LISTS certificates)
  string(APPEND body "    R\"pem(${certificate}\n)pem\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the root certificates in ${INPUT}.
#include <span>
#include <string_view>

namespace ondrel::client {

std::span<const std::string_view> builtin_root_certificates() {
  static constexpr std::string_view certificates[] = {
${body}  };
  return certificates;
}

}  // namespace ondrel::client
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
