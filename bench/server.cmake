# The forwarding server's address translation (per packet, against a full checksum pass).
if(TARGET halvoro_server)
  add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
  target_link_libraries(server_bench PRIVATE halvoro_warnings halvoro_server benchmark::benchmark)
endif()

# Forwarded datagrams per second through the receive path, 1 shard against N (bench/server_forward_bench.cpp).
if(TARGET halvoro_server)
  add_executable(server_forward_bench ${CMAKE_CURRENT_LIST_DIR}/server_forward_bench.cpp)
  target_link_libraries(server_forward_bench PRIVATE halvoro_warnings halvoro_server)
endif()
