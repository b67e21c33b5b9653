# winsock_bench: a blocking recv loop through winsock.dll against plain POSIX recv over loopback, one
# transfer of 1 GB each in one run, printing "ratio winsock_recv = X.XX" (ours / POSIX).
add_executable(winsock_bench
    ${CMAKE_CURRENT_LIST_DIR}/winsock_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/winsock_bench_posix.cpp)
target_link_libraries(winsock_bench PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(winsock_bench winsock)
