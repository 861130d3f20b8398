# zx_embed_assets(<target> DIR <folder> NAME <function> [QUALITY <0-11>] [AFTER <files...>])
#
# Embeds every file under <folder>, whatever its name, Brotli-compressed: adds to <target> a
# source defining `zx::app::AssetTable <function>()`, declared in the generated header
# "<function>.h". When <target> does not exist yet it is created as a static library (linking
# zx_app) whose users see the header. Sets <function>_INCLUDE_DIR (the header's folder) in the
# caller's scope.
# Paths in the table are relative to <folder>, with "/" separators. The bytes are linked in with
# .incbin, so large bundles compile fast; a changed file alone is compressed again.
# The folder is listed at build time, when the table is made:
# - a source folder: the table is made again when a file changes, and new or removed files are
#   picked up at the next build (CONFIGURE_DEPENDS);
# - with AFTER, a folder written by the build (the front-end's dist/): the table is made after
#   the files given (the step's outputs), so every file the step wrote is in it, names it chose
#   included.
# Cached so that callers in other folders (benchmarks, tests) find the helper scripts too.
set(_ZX_EMBED_ASSETS_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")

# Writes <file> only when its content changes, so an unchanged header is not recompiled.
function(_zx_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

function(zx_embed_assets target)
  cmake_parse_arguments(E "" "DIR;NAME;QUALITY" "AFTER" ${ARGN})
  if(NOT E_DIR OR NOT E_NAME)
    message(FATAL_ERROR "zx_embed_assets: DIR and NAME are required")
  endif()
  if(NOT E_QUALITY)
    set(E_QUALITY 11)
  endif()
  get_filename_component(dir "${E_DIR}" ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${E_NAME}" sym)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/zx_assets_${sym}")
  file(MAKE_DIRECTORY "${out_dir}")
  if(E_AFTER)
    set(inputs ${E_AFTER})
  else()
    file(GLOB_RECURSE inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
  endif()

  set(cpp "${out_dir}/${sym}.cpp")
  set(hdr "${out_dir}/${E_NAME}.h")
  add_custom_command(
    OUTPUT "${cpp}"
    COMMAND ${CMAKE_COMMAND} "-DDIR=${dir}" "-DOUT_DIR=${out_dir}" "-DCPP=${cpp}" "-DNAME=${E_NAME}"
            "-DSYM=${sym}" "-DBROTLI=${ZX_BROTLI_EXE}" "-DQUALITY=${E_QUALITY}"
            -P "${_ZX_EMBED_ASSETS_DIR}/EmbedAssetsTable.cmake"
    DEPENDS ${inputs} "${_ZX_EMBED_ASSETS_DIR}/EmbedAssetsTable.cmake"
    COMMENT "asset table ${E_NAME}"
    VERBATIM)
  _zx_write_if_changed("${hdr}" "#pragma once\n#include \"zx/app/assets.h\"\nzx::app::AssetTable ${E_NAME}();\n")
  if(TARGET ${target})
    target_sources(${target} PRIVATE "${cpp}")
    target_include_directories(${target} PRIVATE "${out_dir}")
  else()
    add_library(${target} STATIC "${cpp}")
    target_link_libraries(${target} PUBLIC zx_app)
    target_include_directories(${target} PUBLIC "${out_dir}")
  endif()
  set(${E_NAME}_INCLUDE_DIR "${out_dir}" PARENT_SCOPE)
endfunction()
