# Writes the folder icon as a byte array: cmake -DIN=folder.ico -DOUT=folder_icon.cc -P embed_icon.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Built from icon/folder.ico.\n#include \"veltrane/sync/icon.h\"\n\nnamespace veltrane::sync::icon {\n\nnamespace {\nconstexpr std::uint8_t kIcon[] = {\n${bytes}\n};\n}  // namespace\n\nstd::span<const std::uint8_t> bytes() { return kIcon; }\n\n}  // namespace veltrane::sync::icon\n")
