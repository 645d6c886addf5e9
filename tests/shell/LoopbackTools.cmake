# A tool set of small stand-in files served from https://tools.test/, and the
# real vorn program built with it instead of the pinned set, so that a window
# test can watch a whole installation pass without the internet. Only the
# tool set differs: the program links the very rooms the product links.
#
# The stand-ins are shell scripts that exit at once (the start-up maintenance
# runs yt-dlp's self-update; yt-dlp first adds its arguments as a line to
# yt-dlp.runs beside itself, so that a test sees every start), padded with
# random text to about a megabyte each, so that a throttled server takes a
# few seconds over each of them.
# Their served sizes differ (about 1.1, 1.8 and 1.5 MB), so that each
# download's figures can be told apart in the notification.

function(_vorn_loopback_tool dir name length seed)
  string(RANDOM LENGTH ${length} RANDOM_SEED ${seed} padding)
  set(body "")
  if(name STREQUAL "yt-dlp")
    set(body "echo \"$*\" >> \"$0.runs\"\n")
  endif()
  file(WRITE "${dir}/members/${name}" "#!/bin/sh\n${body}exit 0\n# ${padding}\n")
endfunction()

# vorn_loopback_tool_set(DIR): DIR/files holds what tools.test serves,
# DIR/tools.json pins it. Made once for each recipe; the files keep their
# digests after that.
function(vorn_loopback_tool_set dir)
  set(recipe "ffmpeg 1500000 1; deno 2400000 2; yt-dlp 1500000 3 runs logged")
  set(made "")
  if(EXISTS "${dir}/recipe")
    file(READ "${dir}/recipe" made)
  endif()
  if(NOT EXISTS "${dir}/tools.json" OR NOT made STREQUAL recipe)
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}/files")
    _vorn_loopback_tool("${dir}" ffmpeg 1500000 1)
    _vorn_loopback_tool("${dir}" deno 2400000 2)
    _vorn_loopback_tool("${dir}" yt-dlp 1500000 3)
    foreach(tool ffmpeg deno)
      execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "../files/${tool}.zip" --format=zip --mtime=2026-01-01 ${tool}
                      WORKING_DIRECTORY "${dir}/members" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not make ${dir}/files/${tool}.zip")
      endif()
    endforeach()
    file(COPY_FILE "${dir}/members/yt-dlp" "${dir}/files/yt-dlp_linux")
    set(json "[\n")
    foreach(entry "ffmpeg;ffmpeg.zip;[[\"ffmpeg\", \"ffmpeg\"]];" "deno;deno.zip;[[\"deno\", \"deno\"]];"
                  "yt-dlp;yt-dlp_linux;[];yt-dlp")
      list(GET entry 0 name)
      list(GET entry 1 served)
      list(GET entry 2 members)
      list(GET entry 3 file_name)
      file(SHA256 "${dir}/files/${served}" sha256)
      if(NOT name STREQUAL "ffmpeg")
        string(APPEND json ",\n")
      endif()
      string(APPEND json "  {\"name\": \"${name}\", \"version\": \"test\", \"download_url\": \"https://tools.test/${served}\",\n"
                         "   \"sha256\": \"${sha256}\", \"members\": ${members}, \"file_name\": \"${file_name}\"}")
    endforeach()
    file(WRITE "${dir}/tools.json" "${json}\n]\n")
    file(WRITE "${dir}/recipe" "${recipe}")
  endif()
  vorn_generate_tool_set("${dir}/tools.json" "${dir}/generated/tools/pinned_tool_set.inc")
endfunction()

set(VORN_LOOPBACK_TOOLS_DIR "${CMAKE_BINARY_DIR}/loopback-tools")
vorn_loopback_tool_set("${VORN_LOOPBACK_TOOLS_DIR}")

add_executable(vorn_loopback_tools "${PROJECT_SOURCE_DIR}/src/main.cpp" "${PROJECT_SOURCE_DIR}/src/tools/pinned_tool_set.cpp")
# Found before the product's generated tool set; the linker then takes this
# program's pinned_tool_set and never the one in the tools room's library.
target_include_directories(vorn_loopback_tools BEFORE PRIVATE "${VORN_LOOPBACK_TOOLS_DIR}/generated")
target_link_libraries(vorn_loopback_tools PRIVATE vorn_shell)
add_dependencies(vorn_loopback_tools vorn-launcher vorn_bridge_extension)
set_target_properties(vorn_loopback_tools PROPERTIES OUTPUT_NAME vorn-loopback-tools
                      RUNTIME_OUTPUT_DIRECTORY "${VORN_LOOPBACK_TOOLS_DIR}")
