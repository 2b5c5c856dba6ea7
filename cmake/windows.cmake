# The Windows build's libraries (built by scripts/build-windows.sh into
# CORVEL_WINDOWS_DEPS) under the target names the Linux build gets from
# pkg-config and CMake packages, and Wine as the runner of its tests.
if(NOT CORVEL_WINDOWS_DEPS)
  message(FATAL_ERROR "CORVEL_WINDOWS_DEPS is not set: build with scripts/build-windows.sh")
endif()

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB INTERFACE ${CORVEL_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

find_library(CORVEL_UTF8PROC_LIB NAMES utf8proc_static utf8proc PATHS ${CORVEL_WINDOWS_DEPS}/lib REQUIRED NO_DEFAULT_PATH)
add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES IMPORTED_LOCATION ${CORVEL_UTF8PROC_LIB})
target_include_directories(PkgConfig::UTF8PROC INTERFACE ${CORVEL_WINDOWS_DEPS}/include)
target_compile_definitions(PkgConfig::UTF8PROC INTERFACE UTF8PROC_STATIC)

find_library(CORVEL_LIBEXIF_LIB NAMES exif PATHS ${CORVEL_WINDOWS_DEPS}/lib REQUIRED NO_DEFAULT_PATH)
add_library(PkgConfig::LIBEXIF STATIC IMPORTED)
set_target_properties(PkgConfig::LIBEXIF PROPERTIES IMPORTED_LOCATION ${CORVEL_LIBEXIF_LIB})
target_include_directories(PkgConfig::LIBEXIF INTERFACE ${CORVEL_WINDOWS_DEPS}/include)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${CORVEL_WINDOWS_DEPS}/include)

# Windows 10 and later; the W functions throughout; and no min/max macros
# from <windows.h> to break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Headless, quiet, a prefix of its own inside the build folder, and a
  # UTF-8 locale, without which Wine cannot open paths with Chinese names.
  # One program without arguments: the test discovery takes no list.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run CONTENT
    "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/cmake/wine-run.sh' '${CMAKE_BINARY_DIR}/wine' \"$@\"\n" @ONLY)
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()
