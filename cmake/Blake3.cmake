# BLAKE3's official C sources as Debian ships them inside the Rust crate package.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(REVERSE _blake3_dirs)
list(GET _blake3_dirs 0 BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3_impl.h")
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: install librust-blake3-dev (scripts/deps.sh)")
endif()
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")

option(VELTRANE_BLAKE3_WINDOWS_GNU "Use the MinGW variants of BLAKE3's assembly" OFF)
if(VELTRANE_BLAKE3_WINDOWS_GNU)
  set(_blake3_asm_suffix windows_gnu)
else()
  set(_blake3_asm_suffix unix)
endif()

add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${CMAKE_SOURCE_DIR}/lib/store-core/src/blake3_tree.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_${_blake3_asm_suffix}.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_${_blake3_asm_suffix}.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_${_blake3_asm_suffix}.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_${_blake3_asm_suffix}.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
