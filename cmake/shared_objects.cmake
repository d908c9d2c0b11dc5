# Kernel sources shared by programs of the host world (test binaries,
# benchmarks). Many programs compile the same kernel sources with the same
# settings; each such source is compiled once, into an object library per
# set of settings, and its object linked into every program that names it.
#
# A program's settings are only complete once its directory is done (tests
# add include directories and definitions after creating the program), so
# the sharing is done at the end of the top directory.

# tarvo_share_sources(<target> <absolute sources>...): compile these into
# <target> through the shared objects.
function(tarvo_share_sources target)
  if(NOT ARGN)
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY TARVO_SHARED_SOURCES ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARVO_SHARED_TARGETS ${target})
endfunction()

# The usage requirements a program inherits from the project's libraries it
# links, as text: two programs whose own settings and inherited ones match
# compile a source alike. Installed packages (GoogleTest, Google Benchmark,
# threads) are imported targets; what they ask of their users concerns
# their own headers, which kernel sources do not include.
function(_tarvo_inherited_settings out)
  set(text "")
  set(seen "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${lib})
    foreach(prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
        INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES)
      get_target_property(value ${lib} ${prop})
      if(value)
        string(APPEND text "${prop}=${value};")
      endif()
    endforeach()
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_tarvo_share_all)
  get_property(targets GLOBAL PROPERTY TARVO_SHARED_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target ${targets})
    get_target_property(sources ${target} TARVO_SHARED_SOURCES)
    get_target_property(includes ${target} INCLUDE_DIRECTORIES)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    _tarvo_inherited_settings(inherited ${libs})
    string(SHA1 key "${includes}|${definitions}|${options}|${inherited}")

    string(SUBSTRING ${key} 0 10 key)
    list(REMOVE_DUPLICATES sources)
    foreach(source ${sources})
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
      string(MAKE_C_IDENTIFIER "${relative}" id)
      set(objects shared_${key}_${id})
      if(NOT TARGET ${objects})
        add_library(${objects} OBJECT EXCLUDE_FROM_ALL ${source})
        set_target_properties(${objects} PROPERTIES
          INCLUDE_DIRECTORIES "${includes}" COMPILE_DEFINITIONS "${definitions}" COMPILE_OPTIONS "${options}")
        # For the project libraries' usage requirements (and the order of
        # generated files) only.
        foreach(lib ${libs})
          if(TARGET ${lib})
            get_target_property(imported ${lib} IMPORTED)
            if(NOT imported)
              target_link_libraries(${objects} PRIVATE ${lib})
            endif()
          endif()
        endforeach()
      endif()
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
    endforeach()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarvo_share_all)
