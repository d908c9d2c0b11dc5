# The kernel image Vantor: every kernel source outside the boot image and the
# tests, linked at 16 MiB physical / 0xffffffff81000000 virtual.

set(VANTOR_DIRS init kernel mm fs block net drivers crypto
  arch/x86/kernel arch/x86/mm arch/x86/lib arch/x86/entry arch/x86/platform
  arch/x86/realmode)

set(vantor_globs "")
foreach(dir ${VANTOR_DIRS})
  list(APPEND vantor_globs ${dir}/*.cpp ${dir}/*.S)
endforeach()
file(GLOB_RECURSE VANTOR_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${vantor_globs})
file(GLOB_RECURSE TARVO_LIB_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} lib/*.cpp)

# The core library is linked whole (its boot parameters and initcalls are
# reached only through their tables); section garbage collection then drops
# what nothing uses, together with its references.
add_library(tarvo_lib STATIC ${TARVO_LIB_SOURCES} ${CMAKE_SOURCE_DIR}/lib/.keep.cpp)
tarvo_kernel_target(tarvo_lib)

# Build identity for the version banner.
cmake_host_system_information(RESULT TARVO_BUILD_HOST QUERY HOSTNAME)
set(TARVO_BUILD_USER "quelb" CACHE STRING "User named in the version banner")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE cc_banner)
string(REGEX REPLACE "\n.*" "" TARVO_COMPILER_BANNER "${cc_banner}")
execute_process(COMMAND ${CMAKE_LINKER} --version OUTPUT_VARIABLE ld_banner)
string(REGEX REPLACE "\n.*" "" TARVO_LINKER_BANNER "${ld_banner}")
execute_process(COMMAND env LC_ALL=C date "+%a %b %e %H:%M:%S %Y"
  OUTPUT_VARIABLE TARVO_BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${CMAKE_SOURCE_DIR}/init/compile.h.in
  ${CMAKE_BINARY_DIR}/generated/tarvo/compile.h @ONLY)

add_library(vantor_objs OBJECT ${VANTOR_SOURCES})
tarvo_kernel_target(vantor_objs)
target_include_directories(vantor_objs PRIVATE ${CMAKE_BINARY_DIR}/generated)

set(VANTOR_LDS ${CMAKE_SOURCE_DIR}/arch/x86/kernel/vantor.lds)
# Pages of 4 KiB keep the segments' file offsets packed: the 2 MiB steps
# between them are in the addresses (vantor.lds), not in the file the boot
# image compresses.
set(VANTOR_LINK_OPTIONS -nostdlib -static -no-pie -Wl,-T,${VANTOR_LDS}
  -Wl,-z,max-page-size=0x1000 -Wl,-z,noexecstack -Wl,--build-id=sha1
  -Wl,--no-warn-rwx-segments -Wl,--gc-sections)

# zlib is the installed library, reached through a small C adapter built
# against its header (lib/zlib); see lib/decompress_inflate.cpp for how its
# user-space build is called from the kernel.
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(tarvo_zglue OBJECT ${CMAKE_SOURCE_DIR}/lib/zlib/zglue.c)
target_compile_options(tarvo_zglue PRIVATE -ffreestanding -fno-pic -fno-pie -mcmodel=kernel
  -mno-red-zone -fno-stack-protector -mgeneral-regs-only -fcf-protection=none -O2 -g -Wall -Werror)

# tarvo_kernel_image(name [extra objects...]): links one variant of the image.
function(tarvo_kernel_image name)
  add_executable(${name} $<TARGET_OBJECTS:vantor_objs> $<TARGET_OBJECTS:tarvo_zglue> ${ARGN})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarvo_lib>" ${ZLIB_STATIC})
  target_link_options(${name} PRIVATE ${VANTOR_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${VANTOR_LDS})
endfunction()

tarvo_kernel_image(vantor)

# The test variant links the in-kernel tests; the product image does not.
file(GLOB_RECURSE KTEST_SOURCES CONFIGURE_DEPENDS tests/guest/ktest/*.cpp)
add_library(vantor_ktest_objs OBJECT ${KTEST_SOURCES} ${CMAKE_SOURCE_DIR}/lib/.keep.cpp)
tarvo_kernel_target(vantor_ktest_objs)
tarvo_kernel_image(vantor-test $<TARGET_OBJECTS:vantor_ktest_objs>)

# The host build of the core library.
add_library(tarvo_host_lib STATIC ${TARVO_LIB_SOURCES} ${CMAKE_SOURCE_DIR}/lib/.keep.cpp)
tarvo_host_target(tarvo_host_lib)
# Library code calls into the platform layer (locks, RCU, allocation).
target_link_libraries(tarvo_host_lib PUBLIC tarvo_host_platform)
add_library(tarvo_host_zglue STATIC ${CMAKE_SOURCE_DIR}/lib/zlib/zglue.c)
target_compile_options(tarvo_host_zglue PRIVATE -g -O1 -Wall ${TARVO_SANITIZE})
target_link_libraries(tarvo_host_zglue PUBLIC z)
target_link_libraries(tarvo_host_lib PUBLIC tarvo_host_zglue)
