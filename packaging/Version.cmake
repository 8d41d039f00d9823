# The package's version, decided when cpack (or cmake --install) runs rather
# than when the build was configured: the project's version for a clean tree,
# with the commit and "-dirty" (a Debian revision) for a tree with changes.
# In: RADIDIDO_SOURCE_DIR, RADIDIDO_VERSION. Out: RADIDIDO_PACKAGE_UPSTREAM,
# RADIDIDO_PACKAGE_REVISION ("" when clean) and RADIDIDO_PACKAGE_VERSION.
set(RADIDIDO_PACKAGE_UPSTREAM "${RADIDIDO_VERSION}")
set(RADIDIDO_PACKAGE_REVISION "")
find_program(RADIDIDO_GIT git)
if(RADIDIDO_GIT)
  execute_process(COMMAND ${RADIDIDO_GIT} -C "${RADIDIDO_SOURCE_DIR}" rev-parse --short HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE noCommit ERROR_QUIET)
  execute_process(COMMAND ${RADIDIDO_GIT} -C "${RADIDIDO_SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes RESULT_VARIABLE noStatus ERROR_QUIET)
  if(noCommit EQUAL 0 AND noStatus EQUAL 0 AND NOT changes STREQUAL "")
    set(RADIDIDO_PACKAGE_UPSTREAM "${RADIDIDO_VERSION}+git${commit}")
    set(RADIDIDO_PACKAGE_REVISION "dirty")
  endif()
endif()
if(RADIDIDO_PACKAGE_REVISION)
  set(RADIDIDO_PACKAGE_VERSION "${RADIDIDO_PACKAGE_UPSTREAM}-${RADIDIDO_PACKAGE_REVISION}")
else()
  set(RADIDIDO_PACKAGE_VERSION "${RADIDIDO_PACKAGE_UPSTREAM}")
endif()
