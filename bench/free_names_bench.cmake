# free_names_bench: FreeFileName for many attachments of one name (1,000, 2,000 and 4,000 names, the
# file of each created before the next is chosen), with the counter of the stem remembered and, for
# comparison, with every search starting again at 0; and 2,000 attachments of one name in one message.
add_executable(free_names_bench ${CMAKE_CURRENT_LIST_DIR}/free_names_bench.cpp)
target_link_libraries(free_names_bench PRIVATE mime benchmark::benchmark)
