# The hardening Debian builds its packages with (dpkg-buildflags, DEB_BUILD_MAINT_OPTIONS
# hardening=+all): stack protector, stack clash and control-flow protection, checked libc
# functions, format checks, a position-independent executable and a read-only relocation table
# bound at start-up. On by default in optimized builds without sanitizers: the sanitizers have
# checks of their own, and the checked libc functions of _FORTIFY_SOURCE slip past their
# interceptors.
if(ONDREL_SANITIZE OR ONDREL_FUZZ)
  set(ondrel_hardening_default OFF)
else()
  set(ondrel_hardening_default ON)
endif()
option(ONDREL_HARDENING "Build with Debian's hardening flags (not with sanitizers)"
  ${ondrel_hardening_default})

if(ONDREL_HARDENING)
  if(ONDREL_SANITIZE OR ONDREL_FUZZ)
    message(FATAL_ERROR "ONDREL_HARDENING is for builds without sanitizers and fuzzing")
  endif()
  # Control-flow protection (Intel CET) exists on x86 only.
  set(ondrel_cf_protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    set(ondrel_cf_protection -fcf-protection)
  endif()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection ${ondrel_cf_protection}
    -Wformat -Werror=format-security)
  # The checked functions need the optimizer (glibc warns without it): optimized builds only.
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  # Position-independent code for the executable and the static libraries linked into it.
  set(ondrel_type "$<TARGET_PROPERTY:TYPE>")
  set(ondrel_shared
    "$<OR:$<STREQUAL:${ondrel_type},SHARED_LIBRARY>,$<STREQUAL:${ondrel_type},MODULE_LIBRARY>>")
  add_compile_options($<$<NOT:${ondrel_shared}>:-fPIE>)
  add_link_options($<$<STREQUAL:${ondrel_type},EXECUTABLE>:-pie>
    LINKER:-z,relro LINKER:-z,now)
endif()
