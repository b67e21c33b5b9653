# speed_final_dot: milliseconds per message when the peer writes the final "." on its own (its Nagle
# algorithm waits for our acknowledgement), against the same text in one write. A Python script that
# uses the helpers of bench_helpers.py, copied beside it and the programs it starts.
configure_file(${CMAKE_CURRENT_LIST_DIR}/speed_final_dot.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/speed_final_dot.py COPYONLY)
