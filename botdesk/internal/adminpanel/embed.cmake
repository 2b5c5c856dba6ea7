# cmake -DIN=page.html -DOUT=page.cpp -P embed.cmake
# Writes the page as a byte array, so the program needs no file at run time
# and no character of the page can end a string literal early.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from panel.html at build time; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace botdesk::adminpanel::detail {\n\n"
  "namespace {\nconstexpr char kPage[] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::string_view EmbeddedPage() { return {kPage, sizeof kPage}; }\n\n"
  "}  // namespace botdesk::adminpanel::detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
