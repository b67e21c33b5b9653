# message_bench: the header field store against std::map with a case-insensitive comparison, and the
# object stream of a 2 KB message record into memory and back.
add_executable(message_bench ${CMAKE_CURRENT_LIST_DIR}/message_bench.cpp)
# The message record (library record) brings the field store and the object streams with it.
target_link_libraries(message_bench PRIVATE record benchmark::benchmark)
