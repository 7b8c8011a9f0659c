# loomcore_embed(OUT_CPP SYMBOL FILE): writes a C++ source that defines
# `std::string_view SYMBOL()` returning the exact bytes of FILE. The bytes are
# written as a hexadecimal array, so any content (NUL, non-UTF-8) survives.
function(loomcore_embed out symbol file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE ${out}.tmp
"// Generated from ${file}; do not edit.\n#include <string_view>\nnamespace loomcore::pinned {\nstatic const unsigned char k_${symbol}[] = {${bytes} 0};\nstd::string_view ${symbol}() { return {reinterpret_cast<const char*>(k_${symbol}), ${len}}; }\n}\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
endfunction()
