# cmake -P EmbedAssets.cmake -DOUTPUT=header -DASSETS="name=file|name=file|...": writes a header
# that holds each file's bytes as a std::string_view named `name`, so the page is part of the
# program and nothing is read from disk or the network at run time.
set(text "// Generated from the files of tools/halvoro/ui/page at build time; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace halvoro::ui::assets {\n")
string(REPLACE "|" ";" assets "${ASSETS}")
foreach(asset IN LISTS assets)
  string(REPLACE "=" ";" parts "${asset}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # One literal per byte ("\x3c" "\x21" ...): adjacent literals join, and no escape runs into the next.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\" " bytes "${hex}")
  string(APPEND text "inline constexpr std::string_view ${name}{${bytes}\"\", ${size}};\n")
endforeach()
string(APPEND text "}  // namespace halvoro::ui::assets\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
