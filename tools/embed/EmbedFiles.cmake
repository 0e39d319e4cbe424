# halvo_embed_files(<target> ROOT <dir> NAMESPACE <ns> FUNCTION <fn>)
# Adds a static library <target> whose one function `std::span<const EmbeddedFile> <ns>::<fn>()`
# lists every file under <dir>, brotli-compressed at build time under its absolute path. The list
# of files is taken again whenever a build starts, so new and removed files are noticed.
function(halvo_embed_files target)
  cmake_parse_arguments(ARG "" "ROOT;NAMESPACE;FUNCTION" "" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded)
  set(generated ${out_dir}/${ARG_FUNCTION}.cpp)
  if(EXISTS ${ARG_ROOT})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_ROOT}/*)
  else()
    message(WARNING "${ARG_ROOT} does not exist: ${target} embeds no files (build the counter UI first)")
    set(files "")
  endif()
  add_custom_command(
    OUTPUT ${generated}
    COMMAND halvo_embed ${ARG_ROOT} ${out_dir} ${ARG_NAMESPACE} ${ARG_FUNCTION}
    DEPENDS halvo_embed ${files}
    COMMENT "Compressing and embedding ${ARG_ROOT}"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  target_link_libraries(${target} PUBLIC halvo_platform)
endfunction()
