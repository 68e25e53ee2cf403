# libVellicor.so: the plug-in and the native module, over the protocol library.
file(GLOB_RECURSE vellicor_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/plugin/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/module/*.cpp)
add_library(Vellicor SHARED ${vellicor_sources})
target_include_directories(Vellicor PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(Vellicor
  PUBLIC halvoro_platform halvoro_reactnative vellicor_protocol Threads::Threads
  PRIVATE halvoro_warnings)
