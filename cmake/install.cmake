# Where the build goes. Three ways, each its own set of components:
#   cmake --install build [--prefix P]      nivrel-run, the plug-ins it runs,
#                                           man page, completion (component cli);
#                                           the GEGL operation (component gegl)
#   cmake --install build --component gimp-user
#                                           the plug-ins into the GIMP folders of
#                                           the user who runs it, the GEGL
#                                           operation into the user's GEGL folder
#                                           (gimp-flatpak: the same for GIMP 3's
#                                           Flatpak; gimp-user-uninstall and
#                                           gimp-flatpak-uninstall take them back)
#   cmake --build build --target package    Debian packages: nivrel-run and
#                                           one per GIMP series

# GIMP's own system plug-in folder, relative to its prefix, so that packages
# built with prefix /usr put the plug-in where that GIMP looks.
function(nivrel_gimp_plugin_dir module out)
  pkg_get_variable(libdir ${module} gimplibdir)
  pkg_get_variable(prefix ${module} prefix)
  file(RELATIVE_PATH relative "${prefix}" "${libdir}/plug-ins")
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

set(nivrel_components "")

# The GIMP 3 plug-in is a target of this build where libgimp-3.0 is installed
# (and so stripped in packages like the others); else scripts/gimp3-root may
# build it later, or not at all.
function(nivrel_install_gimp3 destination)
  if(NIVREL_GIMP3_TARGET)
    install(TARGETS ${NIVREL_GIMP3_TARGET} RUNTIME DESTINATION "${destination}" ${ARGN})
  else()
    install(PROGRAMS "${NIVREL_GIMP3_PLUGIN}" DESTINATION "${destination}" OPTIONAL ${ARGN})
  endif()
endfunction()

if(TARGET nivrel)
  nivrel_gimp_plugin_dir(gimp-2.0 gimp2_system_dir)
  install(TARGETS nivrel RUNTIME DESTINATION "${gimp2_system_dir}" COMPONENT gimp2 EXCLUDE_FROM_ALL)
  list(APPEND nivrel_components gimp2)
  set(gimp2_built "$<TARGET_FILE:nivrel>")
endif()

if(GIMP3_FOUND)
  # GIMP 3 wants every plug-in in a folder of its own name.
  nivrel_gimp_plugin_dir(gimp-3.0 gimp3_system_dir)
  nivrel_install_gimp3("${gimp3_system_dir}/nivrel" COMPONENT gimp3 EXCLUDE_FROM_ALL)
  list(APPEND nivrel_components gimp3)
endif()

# The GEGL operation: in GEGL's module folder under the prefix for the
# system install, and in the package of the GIMP series whose GEGL it is
# built for (Debian 12's: GIMP 2.10; Debian 13's, in the build root: GIMP 3).
if(TARGET nivrel_gegl)
  pkg_get_variable(gegl_modules gegl-0.4 pluginsdir)
  pkg_get_variable(gegl_prefix gegl-0.4 prefix)
  file(RELATIVE_PATH gegl_system_dir "${gegl_prefix}" "${gegl_modules}")
  if(NIVREL_GIMP3_ONLY)
    set(gegl_package gimp3)
  else()
    set(gegl_package gimp2)
  endif()
  set(module_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # A build that made only nivrel-run (scripts/nivrel-run's) has no module
  # yet: the install goes on without it and says so (below).
  install(TARGETS nivrel_gegl LIBRARY DESTINATION "${gegl_system_dir}" COMPONENT gegl OPTIONAL ${module_mode})
  install(TARGETS nivrel_gegl LIBRARY DESTINATION "${gegl_system_dir}" COMPONENT ${gegl_package} EXCLUDE_FROM_ALL
          ${module_mode})
  set(gegl_built "$<TARGET_FILE:nivrel_gegl>")
endif()

if(NIVREL_BUILD_HOST)
  list(APPEND nivrel_components cli)
  if(TARGET nivrel)
    install(TARGETS nivrel RUNTIME DESTINATION "${NIVREL_INSTALL_PLUGINDIR}/gimp2" COMPONENT cli)
  endif()
  # One built in the build root runs only while that root is there, so a
  # plain install leaves it out; `--component cli-build-root` installs it
  # for this machine, while the build stays.
  if(NIVREL_GIMP3_PLAIN)
    nivrel_install_gimp3("${NIVREL_INSTALL_PLUGINDIR}/gimp3" COMPONENT cli)
  else()
    nivrel_install_gimp3("${NIVREL_INSTALL_PLUGINDIR}/gimp3" COMPONENT cli-build-root EXCLUDE_FROM_ALL)
  endif()
  # Libraries nivrel-run loads itself go beside the plug-ins:
  # set_property(GLOBAL APPEND PROPERTY NIVREL_CLI_MODULES <target>) adds one.
  get_property(modules GLOBAL PROPERTY NIVREL_CLI_MODULES)
  foreach(module IN LISTS modules)
    install(TARGETS ${module} LIBRARY DESTINATION "${NIVREL_INSTALL_PLUGINDIR}" COMPONENT cli)
  endforeach()
endif()

# What a system install leaves out because it is not built, each named with
# the command that makes it, so that an install after a partial build (only
# nivrel-run) completes and says what is missing.
set(left_out "")
if(TARGET nivrel_gegl)
  list(APPEND left_out "$<TARGET_FILE:nivrel_gegl>|the GEGL operation nivrel:nivrel|cmake --build ${PROJECT_BINARY_DIR}")
endif()
if(NIVREL_BUILD_MAN)
  list(APPEND left_out "${PROJECT_BINARY_DIR}/cli/nivrel-run.1|the man page|cmake --build ${PROJECT_BINARY_DIR}")
elseif(NIVREL_BUILD_HOST)
  list(APPEND left_out "|the man page|sudo apt install help2man, then cmake --build ${PROJECT_BINARY_DIR}")
endif()
install(CODE "
  set(parts [[${left_out}]])
  foreach(part IN LISTS parts)
    string(REPLACE \"|\" \";\" part \"\${part}\")
    list(GET part 0 file)
    list(GET part 1 what)
    list(GET part 2 how)
    if(file STREQUAL \"\" OR NOT EXISTS \"\${file}\")
      message(STATUS \"Not installed: \${what}, which is not built; to add it: \${how}, then install again\")
    endif()
  endforeach()" COMPONENT cli)

# The per-user steps; $HOME is read when the step runs, never at configure
# time. gimp-flatpak is GIMP 3 from the org.gimp.GIMP Flatpak: a plug-in and
# module that need only what its runtime has (scripts/gimp3-root builds
# them in plugin/flatpak/ on a system without libgimp-3.0).
if(NIVREL_GIMP3_TARGET AND NIVREL_GIMP3_PLAIN)
  set(flatpak_gimp3 "${NIVREL_GIMP3_PLUGIN}")
  set(flatpak_gegl "${gegl_built}")
else()
  set(flatpak_gimp3 "${PROJECT_BINARY_DIR}/plugin/flatpak/nivrel")
  set(flatpak_gegl "${PROJECT_BINARY_DIR}/plugin/flatpak/nivrel.so")
endif()
foreach(step IN ITEMS "gimp-user|native|install" "gimp-user-uninstall|native|uninstall"
                      "gimp-flatpak|flatpak|install" "gimp-flatpak-uninstall|flatpak|uninstall")
  string(REPLACE "|" ";" step "${step}")
  list(GET step 0 component)
  list(GET step 1 target)
  list(GET step 2 action)
  if(target STREQUAL "flatpak")
    set(gimp2 "")
    set(gimp3 "${flatpak_gimp3}")
    set(gegl "${flatpak_gegl}")
  else()
    set(gimp2 "${gimp2_built}")
    set(gimp3 "${NIVREL_GIMP3_PLUGIN}")
    set(gegl "${gegl_built}")
  endif()
  install(CODE "
    set(NIVREL_GIMP2_BUILT \"${gimp2}\")
    set(NIVREL_GIMP3_BUILT \"${gimp3}\")
    set(NIVREL_GEGL_BUILT \"${gegl}\")
    set(NIVREL_USER_TARGET ${target})
    set(NIVREL_USER_ACTION ${action})
    set(NIVREL_BUILD_DIR \"${PROJECT_BINARY_DIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_gimp_user.cmake\")"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# Root installing from a user's build (sudo cmake --install) would leave a
# root-owned install manifest in that build folder: the manifest is made
# first, as the folder's owner's, and CMake then writes into it. A link or
# a file with other names is left alone, so that no other file changes owner.
if(NOT CMAKE_VERSION VERSION_LESS 3.21)
  set(owner_code [[
    execute_process(COMMAND id -u OUTPUT_VARIABLE nivrel_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND stat -c %u:%g "${CMAKE_BINARY_DIR}" OUTPUT_VARIABLE nivrel_owner
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(nivrel_uid STREQUAL "0" AND nivrel_owner MATCHES "^[0-9]+:[0-9]+$" AND NOT nivrel_owner MATCHES "^0:")
      if(CMAKE_INSTALL_COMPONENT)
        set(nivrel_manifest "${CMAKE_BINARY_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
      else()
        set(nivrel_manifest "${CMAKE_BINARY_DIR}/install_manifest.txt")
      endif()
      if(NOT IS_SYMLINK "${nivrel_manifest}" AND NOT IS_DIRECTORY "${nivrel_manifest}")
        file(TOUCH "${nivrel_manifest}")
        execute_process(COMMAND find "${nivrel_manifest}" -maxdepth 0 -type f -links 1 -user 0
                                -exec chown -h "${nivrel_owner}" {} +)
      endif()
    endif()]])
  string(REPLACE "\${CMAKE_BINARY_DIR}" "${PROJECT_BINARY_DIR}" owner_code "${owner_code}")
  install(CODE "${owner_code}" ALL_COMPONENTS)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nivrel)
set(CPACK_PACKAGE_VENDOR "The Nivrel developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(NIVREL_PACKAGE_DIR "${PROJECT_BINARY_DIR}/packages" CACHE PATH "Folder the Debian packages are written to")
set(CPACK_PACKAGE_DIRECTORY "${NIVREL_PACKAGE_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${nivrel_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Nivrel developers <nivrel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME nivrel-run)
set(CPACK_COMPONENT_CLI_DESCRIPTION "apply the Nivrel filter to image files from the command line
nivrel-run gives an image an alpha channel and sets every pixel's opacity to
its lightness, leaving the colours as they are. It runs the Nivrel GIMP
plug-in, which it carries, through GIMP's plug-in library; GIMP itself is
not needed.")

set(CPACK_DEBIAN_GIMP2_PACKAGE_NAME nivrel-gimp2)
set(CPACK_DEBIAN_GIMP2_PACKAGE_ENHANCES gimp)
set(CPACK_COMPONENT_GIMP2_DESCRIPTION "lightness-to-alpha filter for GIMP 2.10
The Nivrel filter gives a layer an alpha channel and sets every pixel's
opacity to its lightness, leaving the colours as they are. It appears under
Filters > Tarnwick > Nivrel... in GIMP 2.10, and as the GEGL operation
nivrel:nivrel in its GEGL Operation tool.")

set(CPACK_DEBIAN_GIMP3_PACKAGE_NAME nivrel-gimp3)
set(CPACK_DEBIAN_GIMP3_PACKAGE_ENHANCES gimp)
set(CPACK_COMPONENT_GIMP3_DESCRIPTION "lightness-to-alpha filter for GIMP 3
The Nivrel filter gives a layer an alpha channel and sets every pixel's
opacity to its lightness, leaving the colours as they are. It appears under
Filters > Tarnwick > Nivrel... in GIMP 3, and as a non-destructive filter
with an on-canvas preview under Filters > Tarnwick > Nivrel (non-destructive)...")

# Copyright, changelog and compressed man pages, added to each package as it
# is staged (cmake/package_docs.cmake).
set(CPACK_NIVREL_DEBIAN_DOCS "${PROJECT_SOURCE_DIR}/cmake/debian")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_docs.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_no_ldconfig.cmake")
if(CMAKE_VERSION VERSION_LESS 3.21)
  message(WARNING "CMake ${CMAKE_VERSION} makes packages without copyright, changelog and a gzipped man page; "
                  "they need CMake 3.21 or later")
endif()

include(CPack)

# Everything a plain `cmake --install` puts, and the per-user step's parts:
# what scripts/setup --for-run builds.
add_custom_target(installable)
foreach(part IN ITEMS nivrel-run nivrel nivrel_gegl nivrel-run-man nivrel_gimp3)
  if(TARGET ${part})
    add_dependencies(installable ${part})
  endif()
endforeach()
