# The Windows build: a self-contained tarnvel.exe that runs on a bare Windows, the test build of
# the tool as an .exe (so the fault-injection cases run there too), and the release zip.
#
# The unit tests and the end-to-end runner stay native; the runner drives these .exe files
# through a runner such as Wine (see tests/e2e/harness.h).

# Included before the subdirectories, so these settings reach every target.
# Scanning "%f" and printing "%.1f" the C99 way ("inf", "nan"), as on Linux, not msvcrt's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
if(MINGW)
    add_link_options(-static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
endif()

# Without the tests (no GoogleTest for the target) the test build of the tool is still made.
if(NOT TARNVEL_TESTS)
    add_executable(tarnvel_test_tool ${PROJECT_SOURCE_DIR}/tests/tool_main.cpp)
    target_link_libraries(tarnvel_test_tool PRIVATE tarnvel_lib)
endif()

# cmake --build --preset mingw --target zip: tarnvel-<version>-win64.zip in the build folder,
# holding one folder with tarnvel.exe, its default settings file beside it, and the README for
# Windows users (dist/windows/README.txt with the version filled in and CR LF line ends, as
# Windows text files have).
set(TARNVEL_ZIP_NAME tarnvel-${PROJECT_VERSION}-win64)
set(TARNVEL_ZIP_STAGE ${CMAKE_BINARY_DIR}/zip/${TARNVEL_ZIP_NAME})
configure_file(${PROJECT_SOURCE_DIR}/dist/windows/README.txt ${CMAKE_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
add_custom_target(zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNVEL_ZIP_STAGE}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarnvel> ${PROJECT_SOURCE_DIR}/tarnvel.ltx
            ${CMAKE_BINARY_DIR}/README.txt ${TARNVEL_ZIP_STAGE}
    COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
            ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${TARNVEL_ZIP_NAME}.zip --format=zip
            ${TARNVEL_ZIP_NAME}
    COMMENT "Packing ${TARNVEL_ZIP_NAME}.zip"
    VERBATIM)
add_dependencies(zip tarnvel)
