# vorn_room(NAME DEPENDS ...): one static library per folder of src/, built
# from every .cpp in it. Rooms name the rooms and libraries they use; the
# dependency list is the architecture's one-way flow.
function(vorn_room name)
  cmake_parse_arguments(ROOM "" "" "DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _sources)  # a room of headers only
    add_library(vorn_${name} INTERFACE)
    target_include_directories(vorn_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${VORN_GENERATED_DIR}")
    target_link_libraries(vorn_${name} INTERFACE ${ROOM_DEPENDS})
    return()
  endif()
  add_library(vorn_${name} STATIC ${_sources})
  target_include_directories(vorn_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${VORN_GENERATED_DIR}")
  target_link_libraries(vorn_${name} PUBLIC ${ROOM_DEPENDS})
  target_compile_options(vorn_${name} PRIVATE -Wall -Wextra)
endfunction()

