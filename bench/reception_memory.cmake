# reception_memory: the server's peak memory (VmHWM) for one large message of each shape. A Python
# script, copied beside the programs it starts, where it finds them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/reception_memory.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/reception_memory.py COPYONLY)
