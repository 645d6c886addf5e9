# Checks that a malformed pinned tool set stops the build with a reason, and
# that the real one passes:
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P tool_set_file_test.cmake
# Each case is the real file with one fault put in.
cmake_minimum_required(VERSION 3.25)
include("${SOURCE_DIR}/src/tools/ToolSet.cmake")

if(DEFINED TOOLS_FILE)  # one generation, run as a child so that its failure can be seen
  vorn_generate_tool_set("${TOOLS_FILE}" "${WORK_DIR}/out.inc")
  return()
endif()

file(READ "${SOURCE_DIR}/config/tools.json" real)
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)

function(check name text expected_fragment)
  set(file "${WORK_DIR}/case.json")
  file(WRITE "${file}" "${text}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR} -DWORK_DIR=${WORK_DIR}
                          -DTOOLS_FILE=${file} -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(expected_fragment STREQUAL "")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: should pass, failed with: ${error}")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${name}: should fail, passed")
  else()
    string(FIND "${error}" "${expected_fragment}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the reason should mention '${expected_fragment}', got: ${error}")
    endif()
  endif()
endfunction()

# name | text to find in the real file | its replacement | what the reason says
set(cases
  "two strings in a row|\"file_name\": \"yt-dlp\"|\"file_name\": \"yt-dlp\" \"x\"|not valid JSON"
  "uppercase digest|707d4fa6|707D4FA6|sha256 must be 64 lowercase"
  "short digest|\"sha256\": \"e890975b|\"sha256\": \"90975b|sha256 must be 64 lowercase"
  "plain http|\"https://github.com/denoland|\"http://github.com/denoland|must be an https address"
  "member installed outside the directory|[\"deno\", \"deno\"]|[\"deno\", \"../deno\"]|not a plain file name"
  "member installed as a bookkeeping file|[\"deno\", \"deno\"]|[\"deno\", \".pins\"]|not a plain file name"
  "deno never installed|[\"deno\", \"deno\"]|[\"deno\", \"deno2\"]|no entry installs 'deno'"
  "two tools installed as one file|[\"deno\", \"deno\"]|[\"deno\", \"deno\"], [\"x\", \"deno\"]|the same file"
  "member without installed name|[\"deno\", \"deno\"]|[\"deno\"]|pair"
  "archive with a file name|\"members\": [],|\"members\": [[\"yt-dlp\", \"yt-dlp\"]],|no file_name"
  "quote in an address|yt-dlp_linux\"|yt-dlp_linux\\\"x\"|quote"
  "number for a version|\"version\": \"9.1\"|\"version\": 9.1|version must be a string"
)
check("the real tool set" "${real}" "")
check("an object at the top" "{}" "top level must be an array")
check("an empty set" "[]" "the tool set is empty")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 find)
  list(GET fields 2 replacement)
  list(GET fields 3 reason)
  string(FIND "${real}" "${find}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${name}: '${find}' is not in the real file")
    continue()
  endif()
  string(REPLACE "${find}" "${replacement}" text "${real}")
  check("${name}" "${text}" "${reason}")
endforeach()
