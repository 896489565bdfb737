# cpp-httplib (the tests' scripted servers and clients; the local service has an HTTP engine of its
# own) compiled once per build from its single header, which scripts/setup.sh takes from Debian's
# source package of 0.11.4. Built here rather than taken from Debian's shared library so that the
# receive buffer can be raised: the shared library reads a request body 4 KiB at a time. poll()
# instead of select() has no limit on descriptor numbers, and the longer listen queue keeps a burst
# of connections from waiting for SYN retransmissions.
#
# The single header holds the whole library as inline functions, so every file that includes it
# would parse and compile all of it again. When configuring, the header is cut where its own
# markers say (as the library's split script does) into a header of declarations and one source
# file of definitions, which the static library kelvane_httplib compiles once.
set(KELVANE_HTTPLIB_DIR /usr/local/src/cpp-httplib CACHE PATH
    "Directory holding the single-header cpp-httplib 0.11.4 (scripts/setup.sh puts it there)")
set(KELVANE_HTTPLIB_FOUND OFF)
set(_httplib_in ${KELVANE_HTTPLIB_DIR}/httplib.h)
if(NOT EXISTS ${_httplib_in})
  return()
endif()
# Debian's split header declares the same names but holds no server code.
file(STRINGS ${_httplib_in} _httplib_impl REGEX "^inline bool Server::listen_internal\\(\\) {")
if(NOT _httplib_impl)
  message(WARNING "${_httplib_in} is not the single-header cpp-httplib")
  return()
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_httplib_in})

file(READ ${_httplib_in} _text)
set(_border "// ----------------------------------------------------------------------------\n")
string(FIND "${_text}" "${_border}" _begin)
string(FIND "${_text}" "${_border}" _end REVERSE)
if(_begin LESS 0 OR _end LESS_EQUAL _begin)
  message(FATAL_ERROR "${_httplib_in} lacks the markers around its definitions")
endif()
string(LENGTH "${_border}" _border_len)
math(EXPR _impl_begin "${_begin} + ${_border_len}")
math(EXPR _impl_len "${_end} - ${_impl_begin}")
math(EXPR _tail_begin "${_end} + ${_border_len}")
string(SUBSTRING "${_text}" 0 ${_begin} _head)
string(SUBSTRING "${_text}" ${_impl_begin} ${_impl_len} _impl)
string(SUBSTRING "${_text}" ${_tail_begin} -1 _tail)
# The definitions, out of line: each is compiled here only.
string(REPLACE "inline " "" _impl "${_impl}")
set(_out ${PROJECT_BINARY_DIR}/httplib)
file(CONFIGURE OUTPUT ${_out}/httplib.h CONTENT "${_head}${_tail}" @ONLY NEWLINE_STYLE UNIX)
file(CONFIGURE OUTPUT ${_out}/httplib.cc
     CONTENT "#include \"httplib.h\"\nnamespace httplib {\n${_impl}} // namespace httplib\n" @ONLY NEWLINE_STYLE UNIX)

set(KELVANE_HTTPLIB_FOUND ON)
add_library(kelvane_httplib STATIC ${_out}/httplib.cc)
target_include_directories(kelvane_httplib SYSTEM PUBLIC ${_out})
target_compile_definitions(kelvane_httplib PUBLIC
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_USE_POLL "CPPHTTPLIB_RECV_BUFSIZ=size_t(262144u)"
  CPPHTTPLIB_LISTEN_BACKLOG=128)
# Someone else's code: its warnings are not ours to fix.
target_compile_options(kelvane_httplib PRIVATE -w)
target_link_libraries(kelvane_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
