# The per-user step: the plug-ins into the GIMP profile folders of whoever
# runs it (GIMP 2.10 takes plug-ins/nivrel, GIMP 3 plug-ins/nivrel/nivrel),
# the GEGL operation into the user's GEGL folder, which every GEGL program of
# the user reads, GIMP 3 and GIMP 2.10 included. Any copy already there is
# replaced, even one that looks newer.
# A profile folder is GIMP's to make: GIMP that finds one at its first start
# skips its set-up (and GIMP 3 then brings nothing over from 2.10), so where
# it is missing the plug-in is not installed and the step fails with one line
# saying to start GIMP once first. The GEGL operation needs no profile.
# In: NIVREL_GIMP2_BUILT, NIVREL_GIMP3_BUILT: where the plug-ins are built,
# NIVREL_GEGL_BUILT the GEGL operation ("" or a missing file when not);
# NIVREL_USER_TARGET "native" (GIMP's own folders) or "flatpak" (the
# org.gimp.GIMP Flatpak's, GIMP 3 only); NIVREL_USER_ACTION "install" or
# "uninstall" (removes what the install puts, and nothing else).

if("$ENV{HOME}" STREQUAL "")
  message(FATAL_ERROR "HOME is not set, so there is no GIMP folder to install into")
endif()
if(NOT NIVREL_USER_ACTION)
  set(NIVREL_USER_ACTION install)
endif()
if(NOT NIVREL_USER_TARGET)
  set(NIVREL_USER_TARGET native)
endif()
# Root installing into a home that is not root's (sudo -E, say) would leave
# files there that its owner cannot replace.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
# -L: a HOME that is a link belongs to the owner of the folder it leads to.
execute_process(COMMAND stat -L -c %u "$ENV{HOME}" OUTPUT_VARIABLE home_owner OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(uid STREQUAL "0" AND NOT home_owner STREQUAL "" AND NOT home_owner STREQUAL "0")
  message(FATAL_ERROR "not installing as root into $ENV{HOME}, which belongs to another user; "
                      "run this step as that user, without sudo")
endif()

# The GIMP profile folder of a series, found as GIMP finds it: GIMP2_DIRECTORY
# or GIMP3_DIRECTORY when set (an absolute path as it is, a relative one below
# the home folder), else GIMP/2.10 or GIMP/3.0 in the user's configuration
# folder ($XDG_CONFIG_HOME when it is an absolute path, else ~/.config).
function(nivrel_gimp_profile variable version out)
  set(named "$ENV{${variable}}")
  if(NOT named STREQUAL "")
    if(NOT IS_ABSOLUTE "${named}")
      set(named "$ENV{HOME}/${named}")
    endif()
    set(${out} "$ENV{DESTDIR}${named}" PARENT_SCOPE)
    return()
  endif()
  set(user_config "$ENV{XDG_CONFIG_HOME}")
  if(NOT IS_ABSOLUTE "${user_config}")
    set(user_config "$ENV{HOME}/.config")
  endif()
  set(${out} "$ENV{DESTDIR}${user_config}/GIMP/${version}" PARENT_SCOPE)
endfunction()

if(NIVREL_USER_TARGET STREQUAL "flatpak")
  # The Flatpak's XDG folders, the same inside the sandbox and out; GIMP 3 only.
  set(app "$ENV{DESTDIR}$ENV{HOME}/.var/app/org.gimp.GIMP")
  set(NIVREL_GIMP2_BUILT "")
  set(profile3 "${app}/config/GIMP/3.0")
  set(data "${app}/data")
  set(gimp3_name "GIMP 3 (Flatpak)")
else()
  nivrel_gimp_profile(GIMP2_DIRECTORY 2.10 profile2)
  nivrel_gimp_profile(GIMP3_DIRECTORY 3.0 profile3)
  # $XDG_DATA_HOME when it is an absolute path, ~/.local/share otherwise.
  set(data "$ENV{XDG_DATA_HOME}")
  if(NOT IS_ABSOLUTE "${data}")
    set(data "$ENV{HOME}/.local/share")
  endif()
  set(data "$ENV{DESTDIR}${data}")
  set(gimp3_name "GIMP 3")
endif()
set(modules "${data}/gegl-0.4/plug-ins")

# Copies through a temporary name and a rename, so that a GIMP starting
# meanwhile sees the old plug-in or the new one, never half of one.
function(nivrel_put source destination)
  get_filename_component(folder "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  set(temporary "${destination}.new")
  file(REMOVE "${temporary}")
  # -E copy keeps the source's mode, and copies even when the target looks newer.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${temporary}" RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E rename "${temporary}" "${destination}" RESULT_VARIABLE failed)
  endif()
  if(failed)
    file(REMOVE "${temporary}")
    message(FATAL_ERROR "cannot install ${source} as ${destination}")
  endif()
  message(STATUS "Installed: ${destination}")
endfunction()

# Removes what nivrel_put put there: a file or link, never a folder's
# contents that are not ours.
function(nivrel_take path)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      message(STATUS "Left alone: ${path} is a folder")
      return()
    endif()
    file(REMOVE "${path}")
    message(STATUS "Removed: ${path}")
  endif()
endfunction()

# A GIMP 3 plug-in built in a build root names that root's loader and runs
# only there; what is installed for GIMP 3 is a plain binary.
function(nivrel_plain_binary binary out)
  execute_process(COMMAND readelf --program-headers "${binary}" OUTPUT_VARIABLE headers ERROR_QUIET
    RESULT_VARIABLE failed)
  if(NOT failed AND headers MATCHES "interpreter: /lib64/ld-linux-x86-64\\.so\\.2]")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NIVREL_USER_ACTION STREQUAL "uninstall")
  if(profile2)
    nivrel_take("${profile2}/plug-ins/nivrel")
  endif()
  nivrel_take("${profile3}/plug-ins/nivrel/nivrel")
  # Its folder too, when nothing else is in it (rmdir refuses otherwise).
  if(IS_DIRECTORY "${profile3}/plug-ins/nivrel" AND NOT IS_SYMLINK "${profile3}/plug-ins/nivrel")
    execute_process(COMMAND rmdir "${profile3}/plug-ins/nivrel" RESULT_VARIABLE kept ERROR_QUIET)
    if(NOT kept)
      message(STATUS "Removed: ${profile3}/plug-ins/nivrel/")
    endif()
  endif()
  nivrel_take("${modules}/nivrel.so")
  return()
endif()

set(installed FALSE)
set(start_first "")  # the series whose profile GIMP has not made yet
if(NIVREL_GIMP2_BUILT AND EXISTS "${NIVREL_GIMP2_BUILT}")
  set(plugins "${profile2}/plug-ins")
  if(NOT IS_DIRECTORY "${profile2}")
    message(STATUS "GIMP 2.10 plug-in not installed: GIMP 2.10 has not made its folder ${profile2} yet")
    list(APPEND start_first "GIMP 2.10")
  else()
    # GIMP 2.10 also finds plug-ins/nivrel/nivrel; a copy there would be
    # registered twice, or shadow this one.
    if(IS_DIRECTORY "${plugins}/nivrel" AND NOT IS_SYMLINK "${plugins}/nivrel")
      file(REMOVE_RECURSE "${plugins}/nivrel")
      message(STATUS "Removed the older copy in ${plugins}/nivrel/")
    endif()
    nivrel_put("${NIVREL_GIMP2_BUILT}" "${plugins}/nivrel")
    message(STATUS "GIMP 2.10 plug-in: ${plugins}/nivrel")
    set(installed TRUE)
  endif()
endif()

if(NIVREL_GIMP3_BUILT AND EXISTS "${NIVREL_GIMP3_BUILT}")
  nivrel_plain_binary("${NIVREL_GIMP3_BUILT}" plain)
  set(plugins "${profile3}/plug-ins")
  if(NOT plain)
    message(STATUS "GIMP 3 plug-in not installed: ${NIVREL_GIMP3_BUILT} is built in a build root and runs "
                   "only with it; build on a system with libgimp-3.0-dev (Debian 13) to install it")
  elseif(NOT IS_DIRECTORY "${profile3}")
    message(STATUS "${gimp3_name} plug-in not installed: GIMP 3 has not made its folder ${profile3} yet")
    list(APPEND start_first "GIMP 3")
  else()
    if(EXISTS "${plugins}/nivrel" AND NOT IS_DIRECTORY "${plugins}/nivrel")
      file(REMOVE "${plugins}/nivrel")
    endif()
    nivrel_put("${NIVREL_GIMP3_BUILT}" "${plugins}/nivrel/nivrel")
    message(STATUS "${gimp3_name} plug-in: ${plugins}/nivrel/nivrel")
    set(installed TRUE)
  endif()
elseif(NIVREL_USER_TARGET STREQUAL "flatpak")
  message(FATAL_ERROR "the GIMP 3 plug-in for the Flatpak is not built: scripts/gimp3-root builds it "
                      "(on Debian 13, cmake --build ${NIVREL_BUILD_DIR})")
endif()

if(NIVREL_GEGL_BUILT AND EXISTS "${NIVREL_GEGL_BUILT}")
  nivrel_put("${NIVREL_GEGL_BUILT}" "${modules}/nivrel.so")
  message(STATUS "GEGL operation nivrel:nivrel: ${modules}/nivrel.so")
  set(installed TRUE)
elseif(NIVREL_GEGL_BUILT)
  message(STATUS "GEGL operation nivrel:nivrel not installed: it is not built yet; "
                 "cmake --build ${NIVREL_BUILD_DIR} builds it, then run this step again")
endif()

if(start_first)
  list(JOIN start_first " and " series)
  message(FATAL_ERROR "start ${series} once, then run this step again")
endif()
if(NOT installed)
  message(FATAL_ERROR "no GIMP plug-in was built, so none was installed")
endif()
