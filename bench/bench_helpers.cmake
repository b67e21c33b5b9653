# bench_helpers: not a benchmark but the module the Python benchmarks import (processes ended by pid,
# bounded waits, the plain message, where the programs are), copied beside them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/bench_helpers.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/bench_helpers.py COPYONLY)
