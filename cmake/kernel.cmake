# Flags of the freestanding kernel world (the kernel image, and with a few
# changes the boot image).

# Where the compiler keeps its freestanding headers (stddef.h, stdint.h...).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE CMAKE_CXX_COMPILER_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

set(TARVO_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -nostdinc++
  -isystem ${CMAKE_CXX_COMPILER_INCLUDE_DIR}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-stack-protector -fno-common -fno-strict-aliasing
  -fno-delete-null-pointer-checks -fno-tree-loop-distribute-patterns
  -fno-omit-frame-pointer -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-pic -fno-pie -fno-plt -fcf-protection=none
  -mno-red-zone -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2 -mno-avx
  -m64 -march=x86-64 -mtune=generic
  -O2 -g -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
  -ffunction-sections -fdata-sections)

set(TARVO_KERNEL_ASM_FLAGS -m64 -nostdinc -D__ASSEMBLY__ -g -Wa,--noexecstack)

# The kernel's include paths, for both worlds.
set(TARVO_INCLUDE_DIRS
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/arch/x86/include)

# Applies the kernel world to a target built from kernel sources.
function(tarvo_kernel_target target)
  target_include_directories(${target} PRIVATE ${TARVO_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE __KERNEL__ TARVO_KERNEL)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${TARVO_KERNEL_CXX_FLAGS} -mcmodel=kernel>
    $<$<COMPILE_LANGUAGE:ASM>:${TARVO_KERNEL_ASM_FLAGS}>)
endfunction()

