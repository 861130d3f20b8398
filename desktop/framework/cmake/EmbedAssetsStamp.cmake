# Build-time step of zx_embed_assets: OUT = IN followed by the SHA-256 of every file in FILES.
# Run as: cmake -DIN=<template> -DOUT=<source> -DFILES=<a|b|...> -P EmbedAssetsStamp.cmake
file(READ "${IN}" content)
string(REPLACE "|" ";" files "${FILES}")
foreach(f ${files})
  file(SHA256 "${f}" sum)
  string(APPEND content "// ${sum}\n")
endforeach()
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
else()
  # Keep the build step satisfied without forcing a recompile.
  file(TOUCH_NOCREATE "${OUT}")
endif()
