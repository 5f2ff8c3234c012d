# Who may include what. No target has src/ itself on its include path: a library offers its users
# an include root of its own in the build tree, holding links to just the headers they may reach
# under their paths from src/ ("lib/pg/pg.hpp", "auth/auth.hpp"). Include lines read the same
# everywhere, and one that reaches into another side's internals fails to compile.
#
#   lib            every folder of src/lib: general-purpose, open to all
#   auth_internal  the whole of src/auth, for the auth side's own folders (src/auth/internal/*),
#                  which offer it to each other; anything outside the auth side links the public
#                  face instead (src/auth/CMakeLists.txt), which reaches the internals privately
#   site           src/site, for the site's own folders
#
# Tests and benchmarks link whichever targets they exercise and so reach what those offer.

set(INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

# include_root(<name> <path>...): ${INCLUDE_ROOTS}/<name>, holding a link for each path of src/
# (a folder or a header) under that same path, and nothing else.
function(include_root name)
  set(root ${INCLUDE_ROOTS}/${name})
  # Rebuilt from the list each time, so that a path taken off it is no longer reachable.
  file(REMOVE_RECURSE ${root})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${path})
      message(FATAL_ERROR "include_root(${name}): no src/${path}")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${path} ${root}/${path} SYMBOLIC)
  endforeach()
endfunction()

# offer_headers(<target> <path>...): the target compiles with, and offers its users, a root of
# its own (named after it) that holds these headers of src/ and nothing else.
function(offer_headers target)
  include_root(${target} ${ARGN})
  target_include_directories(${target} PUBLIC ${INCLUDE_ROOTS}/${target})
endfunction()

include_root(lib lib)
include_root(auth_internal auth)
include_root(site site)

# unit_include_roots(<dir>): a folder's targets compile with, and offer, the root of the layer
# the folder stands in. The auth side's public face (src/auth, src/auth/cmd/*) is left to its
# own lists, which name its headers one by one.
function(unit_include_roots dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${dir})
  if(rel MATCHES "^lib/")
    set(root lib)
  elseif(rel MATCHES "^auth/internal/")
    set(root auth_internal)
  elseif(rel MATCHES "^site(/|$)")
    set(root site)
  else()
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    target_include_directories(${target} PUBLIC ${INCLUDE_ROOTS}/${root})
  endforeach()
endfunction()
