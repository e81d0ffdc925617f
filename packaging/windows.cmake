# What the Windows zip holds beside the four programs (in bin/): the Qt libraries and plugins
# they load, the compiler's runtime libraries, the README and licence at the top, and the licence of
# the library linked in.
set(qt_libraries Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network)
foreach(library IN LISTS qt_libraries)
    install(FILES $<TARGET_FILE:${library}> DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
# The desktop's platform, the offscreen one (for runs without a desktop), and the native style of
# Qt's own dialogs.
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>
              $<TARGET_FILE:Qt6::QOffscreenIntegrationPlugin>
        DESTINATION ${CMAKE_INSTALL_BINDIR}/platforms)
if(TARGET Qt6::QWindowsVistaStylePlugin)
    install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>
            DESTINATION ${CMAKE_INSTALL_BINDIR}/styles)
endif()

foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_file OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime_file}" OR NOT EXISTS "${runtime_file}")
        message(FATAL_ERROR "The compiler knows no ${runtime}, which the programs need")
    endif()
    install(FILES ${runtime_file} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()
# libpcap is linked into the programs: its licence asks for its notice beside them.
get_filename_component(pcap_prefix ${PCAP_INCLUDE_DIR} DIRECTORY)
install(FILES ${pcap_prefix}/share/libpcap/LICENSE DESTINATION licenses RENAME libpcap.txt)
# Qt's DLLs go with Qt's licence and the notices of what Qt holds (scripts/windows writes them
# into Qt's folder); the compiler's runtime DLLs with Debian's copyright files of them.
get_filename_component(qt_prefix ${Qt6_DIR}/../../.. ABSOLUTE)
install(FILES ${qt_prefix}/licenses/qt.txt DESTINATION licenses)
install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright DESTINATION licenses
        RENAME mingw-w64-runtime.txt)
install(FILES /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright DESTINATION licenses
        RENAME gcc-runtime.txt)
