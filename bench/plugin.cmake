# The plug-in's data path (Encapsulate / Decapsulate through real packet buffers).
if(TARGET Vellicor AND TARGET halvoro_server)
  add_executable(plugin_bench ${CMAKE_CURRENT_LIST_DIR}/plugin_bench.cpp)
  target_link_libraries(plugin_bench PRIVATE halvoro_warnings Vellicor halvoro_server benchmark::benchmark)
endif()
