# Optional parts of the build. Each is AUTO (on when what it needs is found,
# with a message when not), ON (the configure fails without it) or OFF.
# After nivrel_feature() the variable is a plain ON/OFF for if().

macro(nivrel_feature_option name description)
  set(${name} AUTO CACHE STRING "${description}: AUTO, ON or OFF")
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
endmacro()

# nivrel_feature(NAME FOUND "what it needs")
macro(nivrel_feature name found needs)
  string(TOUPPER "${${name}}" _nivrel_wanted)
  if(_nivrel_wanted STREQUAL "OFF" OR _nivrel_wanted STREQUAL "NO" OR _nivrel_wanted STREQUAL "FALSE"
     OR _nivrel_wanted STREQUAL "0")
    set(${name} OFF)
  elseif(${found})
    set(${name} ON)
  elseif(_nivrel_wanted STREQUAL "AUTO")
    message(STATUS "${name} is off: it needs ${needs}")
    set(${name} OFF)
  else()
    message(FATAL_ERROR "${name}=${${name}} needs ${needs}, which is not found")
  endif()
endmacro()
