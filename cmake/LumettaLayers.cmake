# Each library shows its headers through an include root of its own in the
# build tree, which holds a link to its folder and nothing else; the source
# root is on no include path. A target so reaches the headers of what it
# links (PUBLIC roots travel with the link) and no others: an include of a
# layer it does not link fails to compile.

# lumetta_expose(target PUBLIC|PRIVATE|INTERFACE folder [FILES file...])
# Puts <folder> (a path under the source root, e.g. sound or tools/common) in
# the target's root; with FILES, only those files of the folder.
function(lumetta_expose target scope folder)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  # A root an older layout made may hold a link where a folder of links is
  # wanted now (sound/ was one link before its rooms): drop the link, so
  # nothing is ever made inside the source tree through it.
  string(REPLACE "/" ";" parts "${folder}")
  if(NOT ARG_FILES)
    list(POP_BACK parts)
  endif()
  set(at ${root})
  foreach(part IN LISTS parts)
    set(at ${at}/${part})
    if(IS_SYMLINK ${at})
      file(REMOVE ${at})
    endif()
  endforeach()
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(ARG_FILES)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(name ${ARG_FILES})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder}/${name} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  elseif(NOT IS_SYMLINK ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
