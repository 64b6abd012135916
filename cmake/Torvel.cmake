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
  file(WRITE ${TORVEL_EXPORTS_LIST} "{ ${TORVEL_EXECUTE_CONTEXT_SYMBOL}; };\n")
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

# torvel_library(NAME DIR [DEPS ...]): one library per subsystem from every source of its folder.
function(torvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  torvel_sources(sources)
  if(NOT sources)
    # An area whose first sources have not arrived yet still gives its dependants the link line.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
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
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label} TIMEOUT 300)
  endif()
endfunction()

# torvel_program(NAME SOURCES ... [DEPS ...]): a tool or benchmark program with our warnings.
function(torvel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
