# tavoro_cxx_string_literal(OUT TEXT): TEXT as the body of a C++ string literal with every
# byte written as a \xNN escape, so quotes, backslashes and any other byte survive unchanged.
function(tavoro_cxx_string_literal out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()
