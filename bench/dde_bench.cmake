# dde_bench: DDE conversations between two processes (this program starts its own partner): the rate
# of asynchronous 20-byte pokes, the round trip of a synchronous poke and the throughput of
# synchronous 30,000-byte pokes, ending with one "figure NAME = VALUE UNIT" line each.
add_executable(dde_bench ${CMAKE_CURRENT_LIST_DIR}/dde_bench.cpp)
target_link_libraries(dde_bench PRIVATE platform benchmark::benchmark)
