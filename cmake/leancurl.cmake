# libcurl for the POSIX transport as the target corvel_curl.
#
# By default it is built here, once per build folder, from Debian's own curl
# source (Debian's patches applied) with only what the transport uses: HTTP
# and HTTPS through OpenSSL, gzip and deflate through zlib, proxies with their
# authentication, the threaded name resolver; and it is linked in statically.
# Debian's libcurl4 loads some thirty libraries besides (LDAP, RTMP, SSH,
# Kerberos, IDN, PSL, HTTP/2, brotli, zstd and a second TLS stack through two
# of them) whose start-up and pages cost an idle bot 4 to 5 MB of its
# resident memory. Peers are verified against the system's trust store by its
# hashed folder (/etc/ssl/certs), from which OpenSSL reads only the
# certificates a chain needs, instead of parsing the whole bundle file into
# memory and keeping it there.
#
# CORVEL_SYSTEM_CURL=ON links the system's libcurl instead (no source fetch,
# more memory). Delete <build>/deps/curl to fetch and build a newer source.
option(CORVEL_SYSTEM_CURL "Link the system's libcurl instead of the lean one built from Debian's curl source" OFF)

add_library(corvel_curl INTERFACE)
if(CORVEL_SYSTEM_CURL)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  target_link_libraries(corvel_curl INTERFACE PkgConfig::CURL)
  return()
endif()

# OpenSSL goes in statically too: its start-up and one verified connection
# touch pages all over libcrypto, and linked in only the parts used are there
# to touch (0.4-1.1 MB less resident). Like curl's, a newer OpenSSL (a
# security update of libssl-dev) needs a rebuild to reach the bot.
find_package(OpenSSL 3 REQUIRED)
find_library(CORVEL_LIBSSL_STATIC NAMES libssl.a REQUIRED)
find_library(CORVEL_LIBCRYPTO_STATIC NAMES libcrypto.a REQUIRED)
find_package(ZLIB REQUIRED)

set(_curl_dir ${CMAKE_BINARY_DIR}/deps/curl)
set(_curl_prefix ${_curl_dir}/prefix)
set(_curl_options
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${_curl_prefix}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    -DHTTP_ONLY=ON
    -DCURL_USE_OPENSSL=ON
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=/etc/ssl/certs
    -DCURL_CA_FALLBACK=OFF
    -DUSE_NGHTTP2=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DENABLE_THREADED_RESOLVER=ON
    -DENABLE_UNIX_SOCKETS=OFF
    -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_HSTS=ON
    -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_NETRC=ON
    -DCURL_DISABLE_DOH=ON)
find_program(CORVEL_CCACHE ccache)
if(CORVEL_CCACHE)
  list(APPEND _curl_options -DCMAKE_C_COMPILER_LAUNCHER=${CORVEL_CCACHE})
endif()
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} _curl_recipe_file)
file(SHA256 ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh _curl_recipe_fetch)
string(SHA256 _curl_recipe "${_curl_recipe_file};${_curl_recipe_fetch};${_curl_options}")

set(_curl_stamp ${_curl_prefix}/.recipe)
set(_curl_have "")
if(EXISTS ${_curl_stamp})
  file(READ ${_curl_stamp} _curl_have)
endif()
if(NOT _curl_have STREQUAL _curl_recipe OR NOT EXISTS ${_curl_prefix}/lib/libcurl.a)
  message(STATUS "libcurl: fetching Debian's curl source and building the lean library")
  cmake_host_system_information(RESULT _jobs QUERY NUMBER_OF_LOGICAL_CORES)
  if(DEFINED ENV{CORVEL_JOBS})
    set(_jobs $ENV{CORVEL_JOBS})
  endif()
  file(REMOVE_RECURSE ${_curl_prefix} ${_curl_dir}/build)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh ${_curl_dir} curl
                  RESULT_VARIABLE _rc)
  file(GLOB _curl_src LIST_DIRECTORIES true ${_curl_dir}/src/curl-*)
  if(NOT _rc EQUAL 0 OR NOT _curl_src)
    message(FATAL_ERROR "libcurl: could not fetch Debian's curl source (deb-src and dpkg-source needed); "
                        "configure with -DCORVEL_SYSTEM_CURL=ON to link the system's libcurl instead")
  endif()
  foreach(_step IN ITEMS configure build install)
    if(_step STREQUAL configure)
      set(_cmd ${CMAKE_COMMAND} -S ${_curl_src} -B ${_curl_dir}/build -G ${CMAKE_GENERATOR} ${_curl_options})
    elseif(_step STREQUAL build)
      set(_cmd ${CMAKE_COMMAND} --build ${_curl_dir}/build -j ${_jobs})
    else()
      set(_cmd ${CMAKE_COMMAND} --install ${_curl_dir}/build)
    endif()
    execute_process(COMMAND ${_cmd} RESULT_VARIABLE _rc OUTPUT_FILE ${_curl_dir}/${_step}.log
                    ERROR_FILE ${_curl_dir}/${_step}.log)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "libcurl: the ${_step} step failed; see ${_curl_dir}/${_step}.log")
    endif()
  endforeach()
  file(WRITE ${_curl_stamp} ${_curl_recipe})
endif()

add_library(corvel_curl_static STATIC IMPORTED)
set_target_properties(corvel_curl_static PROPERTIES IMPORTED_LOCATION ${_curl_prefix}/lib/libcurl.a)
target_include_directories(corvel_curl INTERFACE ${_curl_prefix}/include)
target_compile_definitions(corvel_curl INTERFACE CURL_STATICLIB)
target_link_libraries(corvel_curl INTERFACE corvel_curl_static ${CORVEL_LIBSSL_STATIC} ${CORVEL_LIBCRYPTO_STATIC}
                                            ZLIB::ZLIB ${CMAKE_DL_LIBS} Threads::Threads)
