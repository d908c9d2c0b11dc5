# The host world: portable kernel sources built as ordinary programs with
# sanitizers, linked with the host platform layer and GoogleTest.

find_package(GTest REQUIRED)
include(shared_objects)

set(TARVO_HOST_FLAGS -std=gnu++20 -g -O1 -fno-omit-frame-pointer -Werror
  -fno-strict-aliasing -Wall -Wextra -Wno-unused-parameter
  -Wno-missing-field-initializers)

option(TARVO_TSAN "Build the host tests with ThreadSanitizer instead of ASan/UBSan" OFF)
if(TARVO_TSAN)
  set(TARVO_SANITIZE -fsanitize=thread)
else()
  set(TARVO_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# Applies the host world to a target built from kernel sources.
function(tarvo_host_target target)
  # The platform layer's headers come first: they stand in for the
  # architecture's where the host differs.
  target_include_directories(${target} PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/host/platform/include ${TARVO_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE TARVO_HOST)
  target_compile_options(${target} PRIVATE ${TARVO_HOST_FLAGS} ${TARVO_SANITIZE})
  target_link_options(${target} PRIVATE ${TARVO_SANITIZE})
endfunction()

# Locks: host builds use the kernel's own, as the image does.
# (Their bottom-half forms need the softirq code: tests that use them add
# kernel/locking/lock_bh.cpp.)
set(TARVO_SPINLOCK_SOURCES kernel/locking/qspinlock.cpp kernel/locking/qrwlock.cpp kernel/locking/spinlock.cpp)
list(TRANSFORM TARVO_SPINLOCK_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# With the sleeping locks, over the host platform's sleeping seam.
set(TARVO_LOCK_SOURCES kernel/locking/mutex.cpp kernel/locking/ww_mutex.cpp kernel/locking/semaphore.cpp kernel/locking/rtmutex.cpp
  kernel/locking/rwsem.cpp)
list(TRANSFORM TARVO_LOCK_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
list(APPEND TARVO_LOCK_SOURCES ${TARVO_SPINLOCK_SOURCES})

# The page allocator with memblock, zones and counters, as host tests build
# it over the simulated node of tests/host/mm_pages.
set(TARVO_HOST_PAGE_ALLOCATOR
  mm/page_alloc.cpp mm/page_alloc_pass.cpp mm/page_alloc_slow.cpp mm/page_desc.cpp mm/page_pcp.cpp
  mm/page_frontends.cpp mm/page_frag.cpp mm/memblock.cpp mm/mm_init.cpp mm/vmstat.cpp mm/vmstat_text.cpp
  mm/watermarks.cpp mm/swap_lru.cpp mm/swap_lru_release.cpp arch/x86/mm/init_split.cpp)

# Kernel objects over sysfs and kernfs, as host tests build them.
set(TARVO_HOST_SYSFS lib/kobject.cpp lib/kobject_uevent.cpp fs/kernfs/dir.cpp fs/kernfs/path.cpp fs/kernfs/file.cpp
  fs/kernfs/open_set.cpp fs/kernfs/symlink.cpp fs/sysfs/dir.cpp fs/sysfs/file.cpp fs/sysfs/group.cpp
  fs/sysfs/symlink.cpp fs/sysfs/file_ops.cpp fs/seq_file_format.cpp fs/read_write_seek.cpp kernel/sched/wait.cpp)

# tarvo_host_test(NAME name SOURCES test.cpp... [KERNEL kernel-sources...]
#                 [FIXTURES dirs...] [LIBS libs...])
# builds one GoogleTest binary from test sources and the kernel sources it
# exercises, and registers it with CTest as host.<name> (label "host"). The
# binary runs whole, every case in one process, so that a case that leaves
# state behind for the next shows. FIXTURES are directories of the test's
# own headers, seen by its test sources only; directories that stand in for
# kernel headers are the target's include directories, which the kernel
# sources see too.
function(tarvo_host_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;KERNEL;FIXTURES;LIBS" ${ARGN})
  list(TRANSFORM T_KERNEL PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(${T_NAME} ${T_SOURCES})
  tarvo_host_target(${T_NAME})
  tarvo_share_sources(${T_NAME} ${T_KERNEL})
  # The test code itself is not optimised: GoogleTest's assertions cost far
  # more to optimise than they save in running. The kernel sources under
  # test keep the host world's optimisation.
  set_property(SOURCE ${T_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -O0)
  if(T_FIXTURES)
    list(TRANSFORM T_FIXTURES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(SOURCE ${T_SOURCES} APPEND PROPERTY INCLUDE_DIRECTORIES ${T_FIXTURES})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarvo_host_printk tarvo_host_lib tarvo_host_platform
    GTest::gtest_main)
  tarvo_host_test_run(${T_NAME})
endfunction()

# tarvo_host_test_run(target): CTest runs the GoogleTest binary whole.
function(tarvo_host_test_run target)
  add_test(NAME host.${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(host.${target} PROPERTIES LABELS host)
endfunction()
