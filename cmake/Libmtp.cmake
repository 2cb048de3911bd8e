# libmtp 1.1.20 built statically with its PTP layer and the project's patches (scripts/build-libmtp),
# once per build tree and set of patches.
# Target tovarindo::libmtp_static: the library with libmtp.h and ptp.h. It leaves libusb-1.0 to the
# final executable: the application links the system's libusb (tovarindo::libmtp), the tests the
# simulated phone's fake libusb.
set(TOVARINDO_LIBMTP_DIR ${CMAKE_BINARY_DIR}/libmtp)
if(NOT EXISTS ${TOVARINDO_LIBMTP_DIR}/lib/libmtp.a)
    message(STATUS "Building libmtp into ${TOVARINDO_LIBMTP_DIR}")
endif()
# The project's patches to libmtp; a changed patch makes CMake run again, and the script rebuild.
file(GLOB libmtp_patches ${CMAKE_CURRENT_LIST_DIR}/libmtp-patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${libmtp_patches})
# Under UBSan libmtp is instrumented too: its unpacking of what a phone sends is outside input.
set(libmtp_cflags "")
if(TOVARINDO_SANITIZE MATCHES "undefined")
    set(libmtp_cflags "-fsanitize=undefined -fno-sanitize-recover=undefined")
endif()
execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-libmtp ${TOVARINDO_LIBMTP_DIR} "${libmtp_cflags}"
    RESULT_VARIABLE libmtp_result)
if(NOT libmtp_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-libmtp failed (${libmtp_result})")
endif()

# PTPParams has iconv members only when configure found iconv and langinfo.h; users of ptp.h must agree.
file(STRINGS ${TOVARINDO_LIBMTP_DIR}/libmtp-config.h libmtp_config REGEX "^#define HAVE_(ICONV|LANGINFO_H) ")
set(libmtp_defines "")
foreach(line IN LISTS libmtp_config)
    string(REGEX REPLACE "^#define ([A-Z_]+) .*" "\\1=1" define "${line}")
    list(APPEND libmtp_defines ${define})
endforeach()

add_library(tovarindo::libmtp_static STATIC IMPORTED GLOBAL)
set_target_properties(tovarindo::libmtp_static PROPERTIES
    IMPORTED_LOCATION ${TOVARINDO_LIBMTP_DIR}/lib/libmtp.a
    INTERFACE_INCLUDE_DIRECTORIES ${TOVARINDO_LIBMTP_DIR}/include
    INTERFACE_COMPILE_DEFINITIONS "${libmtp_defines}")

pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
add_library(tovarindo_libmtp INTERFACE)
target_link_libraries(tovarindo_libmtp INTERFACE tovarindo::libmtp_static PkgConfig::LIBUSB)
add_library(tovarindo::libmtp ALIAS tovarindo_libmtp)
