# cmake -DIN=page.html -DOUT=page_html.cpp -DNAME=kPage -DNS=some::ns -P embed.cmake
# Writes the file as a byte array behind one std::string_view NS::NAME, so a
# program carries its page and needs no file at run time, and no character of
# the page can end a string literal early.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated from ${name} at build time; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace ${NS} {\n\n"
  "namespace {\nconstexpr unsigned char kBytes[] = {\n${bytes}\n};\n}  // namespace\n\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}{reinterpret_cast<const char*>(kBytes), sizeof kBytes};\n\n"
  "}  // namespace ${NS}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
