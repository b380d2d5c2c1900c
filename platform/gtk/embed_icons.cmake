# Writes the program's tray icon groups 1 to 3 (ICONS/veltrane-1.ico to -3.ico) as byte arrays:
#   cmake -DICONS=app/icons -DOUT=tray_icons.cc -P embed_icons.cmake
set(arrays "")
set(spans "")
foreach(group 1 2 3)
  file(READ "${ICONS}/veltrane-${group}.ico" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "constexpr std::uint8_t kGroup${group}[] = {\n${bytes}\n};\n")
  string(APPEND spans "    case ${group}: return kGroup${group};\n")
endforeach()
file(WRITE "${OUT}" "// Built from app/icons.\n#include \"tray_icons.h\"\n\nnamespace veltrane::platform::gtk {\n\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const std::uint8_t> icon_group_bytes(int group) {\n  switch (group) {\n${spans}    default: return {};\n  }\n}\n\n}  // namespace veltrane::platform::gtk\n")
