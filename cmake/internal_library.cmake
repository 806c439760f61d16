# The library's layers in one shared library of their own, for the programs that reach inside the
# library (tests, benchmarks, tools). Each of those programs used to link every static layer, which
# made each of them as large as the library itself; linked against one shared copy they hold only
# their own code. libcorvo.so keeps linking the static layers, with hidden symbols and its version
# script, so what it exports and how fast it runs do not change.
#
# One copy of everything: a program links either the shared library or the static layers, never
# both, or it would hold two copies of every function-local static and singleton. Programs choose by
# their kind: an executable links the shared library, unless its CORVO_STATIC_LAYERS property is
# set; any other target (the layers themselves, plug-ins built from them) links the static layers.
# A static library used both ways links what lies below it with corvo_link_below(), so it follows
# the program that links it.
#
# An executable that loads the library or a plug-in built from it into its own process (corvo-host,
# the unload test) sets CORVO_STATIC_LAYERS: the shared library carries every layer whole, and with
# them the code graph's protobuf messages, which protobuf's process-wide pool refuses to register a
# second time when the plug-in brings its own copy.
set(CORVO_SHARED_LAYERS
    "$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:CORVO_STATIC_LAYERS>>>>")

# corvo_link_below(<target> <static libraries>...): <target> links the given libraries (which the
# shared library holds) when the program that links it uses the static layers; otherwise it compiles
# with their interfaces and links the shared library in their place.
function(corvo_link_below target)
  foreach(library IN LISTS ARGN)
    target_link_libraries(${target} PUBLIC $<IF:${CORVO_SHARED_LAYERS},${library}_usage,${library}>)
  endforeach()
  target_link_libraries(${target} PUBLIC $<${CORVO_SHARED_LAYERS}:$<LINK_ONLY:corvo_internal>>)
endfunction()

# corvo_internal_library(<name> <top layer>): the shared library <name> of every object of <top layer>
# and of each static library of the project below it. Its users compile as if they linked
# <top layer>: each static library has a stand-in interface target with the same include folders,
# definitions and options, linked in the same order, so their compile lines (and ccache's hits) are
# the ones the static road gives. The static libraries are collected once the whole project is
# configured, as layers gain their links all over it.
function(corvo_internal_library name top)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "")
  endif()
  add_library(${name} SHARED ${stub})
  # (A deferred call reads its arguments when it runs: they are written into it here.)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL corvo_internal_members [[${name}]] [[${top}]])")
endfunction()

# The static and interface libraries of the project that <top> links, in link order, whether or
# not link-only.
function(corvo_internal_walk target result)
  set(found ${${result}})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "^[A-Za-z0-9_.+-]+$" AND TARGET ${item} AND NOT item IN_LIST found)
      get_target_property(type ${item} TYPE)
      get_target_property(imported ${item} IMPORTED)
      if(type MATCHES "^(STATIC|INTERFACE)_LIBRARY$" AND NOT imported)
        list(APPEND found ${item})
        corvo_internal_walk(${item} found)
      endif()
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

function(corvo_internal_members name top)
  set(members ${top})
  corvo_internal_walk(${top} members)
  set(archives)
  foreach(member IN LISTS members)
    get_target_property(type ${member} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives ${member})
    endif()
    add_library(${member}_usage INTERFACE)
    foreach(property INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                     COMPILE_FEATURES PRECOMPILE_HEADERS POSITION_INDEPENDENT_CODE LINK_OPTIONS
                     LINK_DIRECTORIES)
      get_target_property(value ${member} INTERFACE_${property})
      if(value)
        set_property(TARGET ${member}_usage PROPERTY INTERFACE_${property} "${value}")
      endif()
    endforeach()
    # A library of the project stands in as its interface, and one it links only for itself lies
    # inside the shared library. Other libraries it links only for itself are still passed on, as
    # the static library passes them: headers of the layers call into some of them.
    set(usage_links)
    get_target_property(links ${member} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      set(links)
    endif()
    foreach(item IN LISTS links)
      if(item MATCHES "^\\$<LINK_ONLY:(.*)>$" AND CMAKE_MATCH_1 IN_LIST members)
        continue()
      elseif(item IN_LIST members)
        list(APPEND usage_links ${item}_usage)
      else()
        list(APPEND usage_links "${item}")
      endif()
    endforeach()
    set_property(TARGET ${member}_usage PROPERTY INTERFACE_LINK_LIBRARIES "${usage_links}")
  endforeach()
  # The objects of every static library, linked with what each of them links.
  foreach(archive IN LISTS archives)
    # A library whose symbols are hidden names a build of its objects with them visible.
    get_target_property(objects ${archive} CORVO_INTERNAL_OBJECTS)
    if(NOT objects)
      set(objects ${archive})
    endif()
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${objects}>)
    target_link_libraries(${name} PRIVATE ${archive}_usage)
  endforeach()
  target_link_libraries(${name} INTERFACE ${top}_usage)
  # A sanitizer's runtime comes with the program, so only a plain build can insist that the library
  # resolves everything itself.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${name} PRIVATE "-Wl,--no-undefined")
  endif()
endfunction()
