# The layers, bottom first, and the rules that keep them in order. Used by
# the root CMakeLists.txt (configure-time checks of links and includes) and
# by check_layer_includes.cmake (the same include check as a CTest test).
#
# A layer links and includes only the layers below it. `ndk` stands for the
# host's SDK: it uses no layer at all. Nothing in a layer uses tools/,
# tests/ or bench/. Every exception is listed below with its reason.

set(CORVANTA_LAYERS
    core ndk solvers face adjust tracking host components rig pins facetool
    trackers texture api plugin)

# Layers that use no other layer.
set(CORVANTA_STANDALONE_LAYERS ndk)

# Folders above every layer; no layer may use them.
set(CORVANTA_TOP_FOLDERS tools tests bench)

# Header-only uses of a higher layer, as "<layer>:<included path>". Each
# header must stay header-only (no .cpp beside it); the check enforces that.
set(CORVANTA_INCLUDE_EXCEPTIONS
    # The host's hash: the view matrices hash into it as the host does.
    "core:ndk/Hash.h"
    # The host's 3D box: its one use when non-convex faces are split.
    "core:ndk/Box.h"
    # The body solver takes the face solver's keyframe matchings (plain
    # structs over core types).
    "solvers:face/solver/matching.h"
    # The face tracking solve fills the tracking executor's per-frame record
    # (a plain struct).
    "face:tracking/executor/executor_result.h"
)

# Links to a higher layer, as "<layer>:<target>".
set(CORVANTA_LINK_EXCEPTIONS
    # Header-only (an INTERFACE target); see the include exception above.
    "face:tracking_executor_result"
)

# corvanta_layer_use_allowed(<from> <to> <exception key> <exceptions list var> <out var>)
# True when layer <from> may use folder <to> (a layer or a top folder).
function(corvanta_layer_use_allowed from to key exceptions out)
  set(${out} TRUE PARENT_SCOPE)
  if(from STREQUAL to)
    return()
  endif()
  if(key IN_LIST ${exceptions})
    return()
  endif()
  list(FIND CORVANTA_LAYERS "${from}" fromRank)
  list(FIND CORVANTA_LAYERS "${to}" toRank)
  if(fromRank LESS 0)
    return()  # tools, tests and bench may use anything
  endif()
  if(toRank LESS 0 AND NOT to IN_LIST CORVANTA_TOP_FOLDERS)
    return()  # not ours (a system or third-party path)
  endif()
  if(from IN_LIST CORVANTA_STANDALONE_LAYERS OR toRank LESS 0 OR toRank GREATER fromRank)
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# corvanta_check_layer_includes(<source dir> <out var>)
# Scans every C++ file of every layer for `#include "<folder>/..."` lines
# (or <...>; only our own folders count)
# and sets <out var> to the list of inversions, "<file>:<line>: ..." each.
# Also reports an include exception whose header is not header-only.
function(corvanta_check_layer_includes root out)
  set(problems)
  foreach(layer IN LISTS CORVANTA_LAYERS)
    if(NOT IS_DIRECTORY ${root}/${layer})
      continue()
    endif()
    file(GLOB_RECURSE files RELATIVE ${root}
         ${root}/${layer}/*.h ${root}/${layer}/*.hpp ${root}/${layer}/*.cpp ${root}/${layer}/*.inl)
    foreach(file IN LISTS files)
      file(STRINGS ${root}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^<>\"/]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^<>\"]+)[>\"].*$" "\\1" path "${line}")
        string(REGEX REPLACE "/.*$" "" folder "${path}")
        corvanta_layer_use_allowed("${layer}" "${folder}" "${layer}:${path}"
                                   CORVANTA_INCLUDE_EXCEPTIONS ok)
        if(NOT ok)
          list(APPEND problems "${file}: ${layer} includes ${path}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  foreach(entry IN LISTS CORVANTA_INCLUDE_EXCEPTIONS)
    string(REGEX REPLACE "^[^:]+:" "" path "${entry}")
    string(REGEX REPLACE "\\.[a-z]+$" ".cpp" source "${path}")
    if(EXISTS ${root}/${source})
      list(APPEND problems "${entry}: the exception is for header-only code, but ${source} exists")
    endif()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# The folder (layer or top folder) a source directory belongs to.
function(corvanta_folder_of dir root out)
  file(RELATIVE_PATH rel ${root} ${dir})
  string(REGEX REPLACE "/.*$" "" folder "${rel}")
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

function(corvanta_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvanta_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# corvanta_check_layer_links()
# Call after every folder is added: fails the configure when a target of a
# layer links a target of a higher layer or of tools/, tests/ or bench/.
function(corvanta_check_layer_links)
  corvanta_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(problems)
  foreach(target IN LISTS targets)
    get_target_property(dir ${target} SOURCE_DIR)
    corvanta_folder_of(${dir} ${PROJECT_SOURCE_DIR} from)
    if(NOT from IN_LIST CORVANTA_LAYERS)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    list(REMOVE_DUPLICATES links)
    foreach(item IN LISTS links)
      # $<LINK_LIBRARY:FEATURE,lib> and $<LINK_ONLY:lib> name a target too.
      string(REGEX REPLACE "^\\$<[A-Z_]+:([A-Z_]+,)?([^>]+)>$" "\\2" name "${item}")
      if(NOT TARGET ${name})
        continue()
      endif()
      get_target_property(imported ${name} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(toDir ${name} SOURCE_DIR)
      corvanta_folder_of(${toDir} ${PROJECT_SOURCE_DIR} to)
      corvanta_layer_use_allowed("${from}" "${to}" "${from}:${name}" CORVANTA_LINK_EXCEPTIONS ok)
      if(NOT ok)
        list(APPEND problems "${target} (${from}) links ${name} (${to})")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Layer order broken (a layer uses only the layers below it; "
                        "exceptions are listed in cmake/layers.cmake):\n  ${text}")
  endif()
endfunction()
