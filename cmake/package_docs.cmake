# Run by CPack on each package's staging folder before it is packed: adds
# what Debian wants in every package (usr/share/doc/<package>/copyright and
# changelog.gz), compresses the man pages and gives every file root's
# usual modes, whatever the umask of the build was.
# In: CPACK_NIVREL_DEBIAN_DOCS (cmake/debian) and CPack's own settings.

set(changelog "${CPACK_NIVREL_DEBIAN_DOCS}/changelog")
file(STRINGS "${changelog}" top LIMIT_COUNT 1)
if(NOT top MATCHES "^nivrel \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "${changelog} starts with '${top}': add an entry for ${CPACK_PACKAGE_VERSION}")
endif()

function(nivrel_gzip file)
  # -n: no name or time stamp inside, so the same file packs the same.
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress ${file}")
  endif()
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(staging "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${staging}")
    continue()
  endif()
  set(docs "${staging}/usr/share/doc/${package}")
  file(MAKE_DIRECTORY "${docs}")
  file(COPY_FILE "${CPACK_NIVREL_DEBIAN_DOCS}/copyright" "${docs}/copyright")
  file(COPY_FILE "${changelog}" "${docs}/changelog")
  nivrel_gzip("${docs}/changelog")
  file(GLOB_RECURSE pages "${staging}/usr/share/man/*")
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      nivrel_gzip("${page}")
    endif()
  endforeach()
  execute_process(COMMAND find "${staging}" -type d -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${staging}" -type f -perm /111 -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${staging}" -type f ! -perm /111 -exec chmod 0644 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
