# Header-only libraries of the build machine for the Windows cross-build. The host's
# /usr/include cannot be searched as a whole (its C library headers would shadow
# mingw's), so only the boost and nlohmann folders are linked into an include folder of
# the build. Boost.URL is compiled from its sources into the program.
set(BV_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${BV_WIN_INCLUDE})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${BV_WIN_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${BV_WIN_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(bv_win_headers INTERFACE)
# win_compat: the few POSIX calls of the file code (open, fsync, mmap...) on Win32.
target_include_directories(bv_win_headers SYSTEM INTERFACE ${BV_WIN_INCLUDE}
                           ${CMAKE_SOURCE_DIR}/backend/support/win_compat)
# Windows 10 API level; Asio's and the program's Win32 calls use the wide-character forms.
target_compile_definitions(bv_win_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
                           WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
target_link_libraries(bv_win_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS bv_win_headers)
add_library(nlohmann_json::nlohmann_json ALIAS bv_win_headers)

add_library(bv_boost_url STATIC ${CMAKE_SOURCE_DIR}/cmake/boost_url_src.cpp)
target_link_libraries(bv_boost_url PUBLIC bv_win_headers)
add_library(Boost::url ALIAS bv_boost_url)
