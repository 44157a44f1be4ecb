# Every command, and every shell completion of a name, starts the program, so its start-up time is
# what an operator feels most. Linked against the shared gRPC, protobuf, abseil and RE2 libraries,
# almost all of it goes to the dynamic loader mapping and resolving some 80 libraries. The
# distribution ships the same libraries as static archives, so the executables link those
# instead; OpenSSL, zlib and the C and C++ runtimes stay shared (and libcurl is opened at run time,
# see common/auth), so that the distribution's security updates of them still reach the program.
#
# The unit tests link the same way, which costs well under a second of link time each, so that
# they run protobuf as the program runs it: a static link keeps only the protobuf files something
# refers to, and that is a difference a test should see.
#
# quarnel_link_shared(<target>...) keeps the shared libraries for an executable that needs them
# (the benchmark's dynamically linked floor). The choice is made per executable as a whole, never
# per library: a program holding protobuf or gRPC both inside itself and through a shared library
# would have two descriptor pools and two sets of gRPC registries, and fail at run time in ways no
# link reports.
option(QUARNEL_STATIC_LINK
       "Link the executables with the static archives of gRPC, protobuf, abseil and RE2" ON)

# The libraries taken from their static archives; everything else on the pkg-config line (OpenSSL,
# zlib, the C runtime's parts) stays shared.
set(QUARNEL_STATIC_ARCHIVES "^(grpc\\+\\+|grpc|gpr|upb|address_sorting|cares|protobuf|re2|absl_.*)$")

# Makes PkgConfig::<prefix> (found by pkg_check_modules) link the static archives, except in the
# executables marked by quarnel_link_shared. The static line follows `pkg-config --static`, which
# lists each library before those it needs; of the names it repeats, the last place is kept, which
# still comes after every library that needs it.
function(quarnel_static_alternative prefix)
  set(static_items)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name MATCHES "${QUARNEL_STATIC_ARCHIVES}")
      string(MAKE_C_IDENTIFIER "QUARNEL_ARCHIVE_${name}" var)
      find_library(${var} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS} REQUIRED
                   NO_CACHE)
      set(item ${${var}})
    else()
      set(item ${name})
    endif()
    list(REMOVE_ITEM static_items ${item})
    list(APPEND static_items ${item})
  endforeach()
  get_target_property(shared PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
  set(use_shared "$<BOOL:$<TARGET_PROPERTY:QUARNEL_SHARED_LINK>>")
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<${use_shared}:${shared}>;$<$<NOT:${use_shared}>:${static_items}>")
endfunction()

function(quarnel_link_shared)
  set_target_properties(${ARGN} PROPERTIES QUARNEL_SHARED_LINK ON)
endfunction()

if(QUARNEL_STATIC_LINK)
  foreach(prefix PROTOBUF GRPCPP RE2)
    quarnel_static_alternative(${prefix})
  endforeach()
  # The generator's protobuf compiler library, from its archive too: its shared form would bring the
  # shared protobuf along.
  find_library(QUARNEL_PROTOC_ARCHIVE NAMES libprotoc.a REQUIRED NO_CACHE)
  set(PROTOC_LIBRARY ${QUARNEL_PROTOC_ARCHIVE})
endif()
