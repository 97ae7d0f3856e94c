# Warnings are errors in our own code; generated code and third-party headers are exempt.
function(orv_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
