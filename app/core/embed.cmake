# Writes the text bundle as a byte array: cmake -DIN=bundle.json -DOUT=bundle.cc -P embed.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Built from texts/bundle.json.\n#include \"veltrane/ui/text.h\"\n\nnamespace veltrane::ui {\n\nnamespace {\nconstexpr unsigned char kBundle[] = {\n${bytes}\n};\n}  // namespace\n\nstd::string_view bundle() { return {reinterpret_cast<const char*>(kBundle), sizeof kBundle}; }\n\n}  // namespace veltrane::ui\n")
