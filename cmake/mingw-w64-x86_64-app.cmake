# The whole Windows application cross-compiled with MinGW-w64, its runtime in DLLs shared with Qt and PortAudio.
# Use through the mingw-app preset; the project finds the libraries (cmake/SayquillMingwApp.cmake).
set(SAYQUILL_MINGW_SHARED_RUNTIME ON)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake")
