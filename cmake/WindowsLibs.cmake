# The third-party libraries of the Windows build: MariaDB Connector/C, cpprestsdk and JsonCpp,
# cross-built by scripts/windows-libs/build into a cache outside the build tree. The cache folder is
# asked of scripts/windows-libs/prefix at every configure, so a changed recipe is never linked
# stale; the environment variable TORVEL_WINLIBS_PREFIX names another install.
if(DEFINED ENV{TORVEL_WINLIBS_PREFIX})
  set(TORVEL_WINLIBS_PREFIX $ENV{TORVEL_WINLIBS_PREFIX})
else()
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-libs/prefix --built
                  OUTPUT_VARIABLE TORVEL_WINLIBS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE prefixError RESULT_VARIABLE prefixStatus)
  if(NOT prefixStatus EQUAL 0)
    message(FATAL_ERROR "The Windows build needs its libraries: ${prefixError}")
  endif()
endif()
message(STATUS "Windows libraries: ${TORVEL_WINLIBS_PREFIX}")
# A changed recipe names another cache folder: configure again.
file(GLOB recipe ${PROJECT_SOURCE_DIR}/scripts/windows-libs/*)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${recipe})

# Set each time, as find_package keeps what it found in the cache.
set(cpprestsdk_DIR ${TORVEL_WINLIBS_PREFIX}/lib/cmake/cpprestsdk CACHE PATH "cpprestsdk of the Windows libraries" FORCE)
set(jsoncpp_DIR ${TORVEL_WINLIBS_PREFIX}/lib/cmake/jsoncpp CACHE PATH "JsonCpp of the Windows libraries" FORCE)
find_package(cpprestsdk REQUIRED CONFIG NO_DEFAULT_PATH)
find_package(jsoncpp REQUIRED CONFIG NO_DEFAULT_PATH)
# The WinHTTP client's system libraries, named as mingw knows them.
set_property(TARGET cpprestsdk::cpprest PROPERTY INTERFACE_LINK_LIBRARIES winhttp bcrypt crypt32 secur32 ws2_32
             advapi32 shlwapi httpapi)
set_property(TARGET cpprestsdk::cpprest APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS _NO_ASYNCRTIMP _NO_PPLXIMP)

# Connector/C with Schannel and its login plugins linked in.
add_library(torvel_mariadb STATIC IMPORTED GLOBAL)
set_target_properties(torvel_mariadb PROPERTIES
  IMPORTED_LOCATION ${TORVEL_WINLIBS_PREFIX}/lib/libmariadbclient.a
  INTERFACE_INCLUDE_DIRECTORIES ${TORVEL_WINLIBS_PREFIX}/include/mariadb
  INTERFACE_LINK_LIBRARIES "ws2_32;advapi32;shlwapi;crypt32;secur32;bcrypt")

# The platform's XML classes through COM. mingw has no header for them: the project's own serves.
set(TORVEL_MSXML_INCLUDE ${CMAKE_BINARY_DIR}/msxml)
configure_file(${PROJECT_SOURCE_DIR}/winapi/include/msxml6.h ${TORVEL_MSXML_INCLUDE}/msxml6.h COPYONLY)
add_library(torvel_msxml INTERFACE)
target_include_directories(torvel_msxml INTERFACE ${TORVEL_MSXML_INCLUDE})
target_link_libraries(torvel_msxml INTERFACE ole32 oleaut32 uuid)
