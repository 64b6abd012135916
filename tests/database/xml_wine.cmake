# The SAX bridge under Wine with Wine's own XML classes: only the bridge and the core, as the rest
# of the database area is not cross-built yet. The XML classes' header is the project's own, as
# mingw has none.
configure_file(${PROJECT_SOURCE_DIR}/winapi/include/msxml6.h ${CMAKE_CURRENT_BINARY_DIR}/msxml/msxml6.h COPYONLY)
add_executable(xml_bridge_tests ${CMAKE_CURRENT_LIST_DIR}/xml_sax_bridge_test.cpp
                                ${PROJECT_SOURCE_DIR}/src/database/sax_bridge.cpp
                                ${PROJECT_SOURCE_DIR}/src/database/windows/com_support.cpp)
target_include_directories(xml_bridge_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/msxml ${PROJECT_SOURCE_DIR}/src)
target_compile_options(xml_bridge_tests PRIVATE ${TORVEL_WARNINGS})
target_link_libraries(xml_bridge_tests PRIVATE core torvel_test_support ole32 oleaut32 uuid)
add_test(NAME xml_bridge_tests COMMAND xml_bridge_tests)
set_tests_properties(xml_bridge_tests PROPERTIES LABELS "database;wine" TIMEOUT 900)
