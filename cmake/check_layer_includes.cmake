# Fails when a file of a layer includes a header of a higher layer (or of
# tools/, tests/, bench/) that cmake/layers.cmake does not list.
#   cmake -DCORVANTA_SOURCE_DIR=<project root> -P cmake/check_layer_includes.cmake
# The root CMakeLists.txt runs the same check when it configures.
cmake_minimum_required(VERSION 3.25)
if(NOT CORVANTA_SOURCE_DIR)
  get_filename_component(CORVANTA_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
corvanta_check_layer_includes(${CORVANTA_SOURCE_DIR} problems)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Layer order broken in #include lines (a layer includes only the "
                      "layers below it; exceptions are listed in cmake/layers.cmake):\n  ${text}")
endif()
