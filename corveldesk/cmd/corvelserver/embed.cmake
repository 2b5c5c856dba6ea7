# Turns a text file into a C++ source defining one std::string_view, so the
# program carries its page and needs no files beside it at run time.
#   cmake -DIN=page.html -DOUT=page_html.cpp -DNAME=kPageTemplate -DNS=corveldesk::server -P embed.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter )embed\"")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace ${NS} {\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"embed(${text})embed\";\n"
  "}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
