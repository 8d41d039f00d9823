# Installs the changelog that goes with the package's version: changelog.gz for
# the project's own version, changelog.Debian.gz where the version carries a
# Debian revision ("-dirty"), as Debian names them.
# In: RADIDIDO_SOURCE_DIR, RADIDIDO_VERSION, RADIDIDO_MAINTAINER, RADIDIDO_DATE,
# RADIDIDO_WORK_DIR, RADIDIDO_DOC_DIR (under the prefix).
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)
set(name changelog)
if(RADIDIDO_PACKAGE_REVISION)
  set(name changelog.Debian)
endif()
# A folder of its own: installs may run side by side.
string(RANDOM LENGTH 12 tag)
set(dir "${RADIDIDO_WORK_DIR}/changelog-${tag}")
set(out "${dir}/${name}")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${out}" "radidido (${RADIDIDO_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
                    "  * Release ${RADIDIDO_PACKAGE_VERSION}.\n\n"
                    " -- ${RADIDIDO_MAINTAINER}  ${RADIDIDO_DATE}\n")
# -n: no name or time in the gzip header, so the same text gives the same file.
execute_process(COMMAND gzip -9n "${out}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot compress ${out}")
endif()
file(INSTALL "${out}.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${RADIDIDO_DOC_DIR}")
file(REMOVE_RECURSE "${dir}")
