# Read by cpack once per generator: the installer is named for its architecture, the archive for its system.
if(CPACK_GENERATOR MATCHES "^NSIS")
    set(CPACK_PACKAGE_FILE_NAME "Sayquill-${CPACK_PACKAGE_VERSION}-win64")
endif()
