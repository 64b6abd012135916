# Shared build settings for our own targets.
include(GoogleTest)

# Processor faults travel as C++ exceptions through the faulting frame.
set(TORVEL_COMMON_FLAGS -fnon-call-exceptions)

set(TORVEL_WARNINGS -Wall -Wextra -Werror -Wno-cast-function-type)

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # One self-contained executable per test: nothing to copy next to it under Wine.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  add_compile_definitions(UNICODE _UNICODE)
endif()

# Every module that contains the core exports its execute context under this one name, so that
# the modules of a process find and share it.
set(TORVEL_EXECUTE_CONTEXT_SYMBOL m_ExecuteContext_4D93FADE_7B9E_4286_AE07_54AF471F7E22)
if(NOT WIN32)
  # Shared objects of the tests link the core too, and unload as DLLs do: symbols bound uniquely
  # across the process would keep a shared object loaded for good.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fno-gnu-unique)
  # An executable's symbols are not in its dynamic table unless listed: list the context's.
  set(TORVEL_EXPORTS_LIST ${CMAKE_BINARY_DIR}/torvel_exports.list)
  # The program's manifest text (torvel_application_manifest) is looked up the same way.
  file(WRITE ${TORVEL_EXPORTS_LIST} "{ ${TORVEL_EXECUTE_CONTEXT_SYMBOL}; winapi_application_manifest; };\n")
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--dynamic-list=${TORVEL_EXPORTS_LIST}>)
endif()

if(TORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# torvel_sources(VAR): every source of the current folder, then those of its platform folder
# (windows/ or linux/), so that platform code lives apart without #ifdef.
function(torvel_sources var)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB platform_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
  else()
    file(GLOB platform_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  endif()
  set(${var} ${sources} ${platform_sources} PARENT_SCOPE)
endfunction()

# torvel_library(NAME [DEPS ...]): one library per subsystem from every source of its folder.
function(torvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  torvel_sources(sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TORVEL_WARNINGS} PUBLIC ${TORVEL_COMMON_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# torvel_tests(NAME LABEL [DEPS ...]): one test program per subsystem from every *_test.cpp of its folder.
function(torvel_tests name label)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${TORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} torvel_test_support)
  if(WIN32)
    # Discovery would need Wine at build time: one ctest test per program instead.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${label};wine" TIMEOUT 900)
    torvel_wine_tests(${name} ${label} "${sources}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label} TIMEOUT 300)
  endif()
endfunction()

# ---- Windows test programs under Wine ----

# Suites that write full crash dumps, which take Wine long to write. They run in a Wine prefix of
# their own, beside the rest of their program; tests that share a prefix never run at once (two
# programs starting children in one prefix have seen a child fail to start).
set(TORVEL_WINE_DUMP_SUITES CrashDump StackOverflow)
set(TORVEL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(TORVEL_WINE_DUMP_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-dumps)

# torvel_split_debug_info(NAME): the program's debug information, symbol table included, goes to
# NAME.exe.debug beside it in the build tree, which the link left in the program names. A Release
# program keeps no symbol table either (half its size); Debug programs keep theirs, from which
# backtraces under Wine name functions.
function(torvel_split_debug_info name)
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
      COMMAND ${CMAKE_OBJCOPY} $<IF:$<CONFIG:Release>,--strip-all,--strip-debug>
              --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
endfunction()

function(torvel_wine_tests name label sources)
  torvel_split_debug_info(${name})
  list(JOIN TORVEL_WINE_DUMP_SUITES "*:" filter)
  set(filter "${filter}*")
  list(JOIN TORVEL_WINE_DUMP_SUITES "|" suites)
  set(writesDumps FALSE)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} found REGEX "^TEST\\((${suites})")
    if(found)
      set(writesDumps TRUE)
    endif()
  endforeach()
  if(NOT writesDumps)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEPREFIX=${TORVEL_WINE_PREFIX}" RESOURCE_LOCK wineprefix)
    return()
  endif()
  # A child test gets its own filter on its command line, which wins over the variable.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEPREFIX=${TORVEL_WINE_PREFIX};GTEST_FILTER=-${filter}"
                       RESOURCE_LOCK wineprefix)
  add_test(NAME ${name}_dumps COMMAND ${name})
  set_tests_properties(${name}_dumps PROPERTIES LABELS "${label};wine" TIMEOUT 900
                       ENVIRONMENT "WINEPREFIX=${TORVEL_WINE_DUMP_PREFIX};GTEST_FILTER=${filter}"
                       RESOURCE_LOCK wineprefix-dumps)
endfunction()

# torvel_program(NAME SOURCES ... [DEPS ...]): a tool or benchmark program with our warnings.
function(torvel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# torvel_application_manifest(NAME MANIFEST): the program's application manifest. It names the
# Windows versions the program is written for: the system reports a later version only to a
# program that declares it (6.2 to one without the Windows 10 entry). Windows reads it from the
# resource section; a Linux program carries its text as a symbol, which winapi/ reads to the same
# end. The program's manifest serves the reporting tests too, which ask for the version.
set(TORVEL_APP_MANIFEST ${PROJECT_SOURCE_DIR}/src/app/main/torvelstartuphandler.manifest)
function(torvel_application_manifest name manifest)
  if(WIN32)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_manifest.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/manifest.rc.in ${generated} @ONLY)
  else()
    file(READ ${manifest} manifestText)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_manifest.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/manifest.cpp.in ${generated} @ONLY)
  endif()
  set_source_files_properties(${generated} PROPERTIES OBJECT_DEPENDS ${manifest})
  target_sources(${name} PRIVATE ${generated})
endfunction()
