# Writes OUTPUT, a C++ source holding every file under SOURCE_DIR (the
# console's HTTP/ folder) as bytes, keyed by its path under that folder:
# the console's built-in templates and assets.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P EmbedConsoleFiles.cmake
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name ${files})
  file(READ ${SOURCE_DIR}/${name} hex HEX)
  file(SIZE ${SOURCE_DIR}/${name} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the HTTP/ folder by EmbedConsoleFiles.cmake: do not edit.
#include \"console/ConsoleBuiltIns.hpp\"

namespace courio {
namespace {
${arrays}}  // namespace

const TBuiltInFile kConsoleBuiltInFiles[] = {
${table}};
const size_t kConsoleBuiltInFileCount = ${index};

}  // namespace courio
")
# Only a changed text is written, so an unchanged HTTP/ rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
