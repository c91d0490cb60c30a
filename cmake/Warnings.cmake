# Warnings every target of the project compiles with; the ones that point at
# real faults are errors.
add_library(tarvick_warnings INTERFACE)
target_compile_options(tarvick_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough
  -Werror=return-type -Werror=switch -Werror=uninitialized
  -Wno-error=maybe-uninitialized -Wno-maybe-uninitialized
  -Werror=format-security -Werror=unused-result -Werror=implicit-fallthrough)
