# Cross-build for Windows x64 with Debian's mingw-w64 (the posix thread
# model: std::thread and std::mutex need it), e.g.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# CORVEL_WINDOWS_DEPS names the folder that scripts/build-windows.sh fills with
# the libraries built for Windows (include/, lib/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CORVEL_WINDOWS_DEPS "" CACHE PATH "Prefix holding the libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CORVEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, so the programs need only the DLLs that come with
# Windows (no libstdc++, libgcc or winpthread beside them).
# GCC 12's libstdc++ for mingw defines std::type_info::operator== out of
# line while its C++23 header makes it inline too (fixed in GCC 13), so a
# program comparing types links two equal copies; the linker keeps the first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
