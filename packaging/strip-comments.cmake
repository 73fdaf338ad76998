# Run by CPack on the staged files before it packs them: drops the compilers'
# .comment section from the programs, as Debian's own strip step does (CPack's
# stripping keeps it, and lintian points it out).
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program ${programs})
  execute_process(COMMAND "${CPACK_LUMETTA_OBJCOPY}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not drop .comment from ${program}")
  endif()
endforeach()
